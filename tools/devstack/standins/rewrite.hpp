// The bot stand-in's deterministic rewrite of a user's text, in place of a language model:
//   1. leading and trailing white space is removed;
//   2. every run of white space inside becomes one space;
//   3. a lower-case ASCII first letter becomes upper case;
//   4. a text that does not already end a sentence (. ! ? … 。 ！ ？) gets a full stop.
// An empty (or all white space) text stays empty.
#pragma once

#include <string>
#include <string_view>

namespace vask::standin {

std::string rewriteText(std::string_view text);

}  // namespace vask::standin
