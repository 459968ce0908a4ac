// A stand-in for the SAUC streaming recognition service: a WebSocket server on a free loopback
// port that speaks the service's frames, scriptable per stream and recording what it received.
//
// Per connection it checks the four handshake headers (400 when one is missing), answers the
// upgrade with an "X-Tt-Logid" ("logid-" + the stream id), answers the full client request with
// a result frame (0x11 0x91 0x11 0x00, sequence 1), every audio frame with an intermediate
// result carrying the frame's sequence (0x91), and the last audio frame (negative sequence) with
// the final result (0x93, the negative sequence). Result texts are "heard <n> bytes" for the
// audio received so far. Streams are told apart by their "X-Api-Connect-Id".
//
// Thread-safe: the server runs on a thread of its own; every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vask::test {

class FakeSauc {
 public:
  enum class Mode {
    Normal,
    RefuseHandshake,      // answer the upgrade with `refuseStatus`, an X-Tt-Logid and a JSON body
    HoldHandshake,        // keep the upgrade request unanswered until release(), then act normally
    FullRequestError,     // answer the full client request with an error frame
    ErrorAfterAudio,      // answer `afterFrames` audio frames, then an error frame
    MalformedAfterAudio,  // answer `afterFrames` audio frames, then a frame cut short
    NoFinal,              // answer everything but the last audio frame
    Silent,               // accept the connection, read everything, answer nothing
  };

  struct Script {
    Mode mode = Mode::Normal;
    unsigned refuseStatus = 401;
    std::uint32_t errorCode = 45000081;
    std::string errorText = "wait audio packet timeout";
    int afterFrames = 1;
    // How long the upgrade request waits before it is answered (accepted or refused): a service a
    // few hundred milliseconds away.
    std::chrono::milliseconds handshakeDelay{0};
  };

  // What one stream's connection sent.
  struct Stream {
    int connections = 0;                         // upgrade requests seen for this stream id
    std::map<std::string, std::string> headers;  // of the last upgrade request, lower-case names
    std::string target;                          // request target of the upgrade
    std::string fullRequestJSON;                 // the decompressed JSON of the full request
    std::vector<std::uint8_t> frameHeaders;      // byte 1 of each client frame
    std::vector<std::int32_t> sequences;         // sequence numbers of the audio frames
    std::vector<std::string> audio;              // decompressed audio of each audio frame
    std::vector<std::string> errors;             // client frames the fake could not decode
    int answers = 0;                             // frames sent back
    bool ended = false;                          // the client's connection has ended
  };

  FakeSauc();
  ~FakeSauc();
  FakeSauc(const FakeSauc&) = delete;
  FakeSauc& operator=(const FakeSauc&) = delete;

  // ws://127.0.0.1:<port>/api/v3/sauc/bigmodel
  std::string url() const;
  std::uint16_t port() const { return port_; }

  void script(const std::string& streamID, Script s);
  // The script of every stream that has none of its own.
  void defaults(Script s);
  // Lets a held handshake of the stream go on.
  void release(const std::string& streamID);

  Stream stream(const std::string& streamID) const;
  // Waits until `pred` holds for the stream's record; false when it still does not after `timeout`.
  bool waitFor(const std::string& streamID, const std::function<bool(const Stream&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  static std::string logIDFor(const std::string& streamID) { return "logid-" + streamID; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vask::test
