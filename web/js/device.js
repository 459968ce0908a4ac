// The description of this browser that registration and the PC login send: every member is
// required by the service, so each falls back to "unknown".

export const APP_VERSION = 'web-console-1.0.0';
const DEVICE_ID = 'vask.deviceId';

// One id per browser profile, kept across identities (a new registration from the same browser
// updates the same device, as a reinstalled app does).
export function deviceId() {
  let id = localStorage.getItem(DEVICE_ID);
  if (!id) {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    id = 'web-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    localStorage.setItem(DEVICE_ID, id);
  }
  return id;
}

function clean(text, fallback = 'unknown') {
  const s = String(text ?? '')
    .replace(/[^\x20-\x7e]/g, '')
    .trim()
    .slice(0, 64);
  return s || fallback;
}

function platform() {
  const ua = navigator.userAgent;
  const rules = [
    [/Windows NT ([\d.]+)/, 'windows'],
    [/Android ([\d.]+)/, 'android'],
    [/(?:iPhone|iPad).*OS ([\d_]+)/, 'ios'],
    [/Mac OS X ([\d_]+)/, 'macos'],
    [/CrOS \S+ ([\d.]+)/, 'chromeos'],
    [/Linux/, 'linux'],
  ];
  for (const [re, os] of rules) {
    const m = ua.match(re);
    if (m) return { os, osVersion: (m[1] || 'unknown').replace(/_/g, '.') };
  }
  return { os: 'unknown', osVersion: 'unknown' };
}

function browserName() {
  const ua = navigator.userAgent;
  for (const [re, name] of [
    [/Edg\/([\d]+)/, 'Edge'],
    [/Firefox\/([\d]+)/, 'Firefox'],
    [/Chrom(?:e|ium)\/([\d]+)/, 'Chromium'],
    [/Version\/([\d]+).*Safari/, 'Safari'],
  ]) {
    const m = ua.match(re);
    if (m) return `${name} ${m[1]}`;
  }
  return 'browser';
}

export function describeDevice() {
  const { os, osVersion } = platform();
  const conn = navigator.connection;
  return {
    os: clean(os),
    osVersion: clean(osVersion),
    appVersion: APP_VERSION,
    networkType: clean(conn && (conn.type || conn.effectiveType)),
    deviceModel: clean(browserName()),
    deviceId: deviceId(),
    screenWidth: String(Math.round(screen.width * (window.devicePixelRatio || 1))),
    screenHeight: String(Math.round(screen.height * (window.devicePixelRatio || 1))),
    language: clean(navigator.language, 'en'),
    timezone: clean(Intl.DateTimeFormat().resolvedOptions().timeZone, 'UTC'),
  };
}
