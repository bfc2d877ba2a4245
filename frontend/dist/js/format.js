// Reading frame members defensively and writing numbers for people.
//
// A frame may lack any member or carry null where a number stood (the trader
// writes NaN and infinities as null), so every read goes through these
// helpers: a value of the wrong kind is treated exactly like a missing one,
// and a missing value is shown as a dash.

export const DASH = "—";

export function num(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function str(value) {
  return typeof value === "string" ? value : null;
}

// A member's string for a record that lives long: the string already held
// when they are equal, so that the record keeps its own and the frame's
// copy dies young.
export function keptStr(held, value) {
  const s = str(value);
  return s === held ? held : s;
}

export function arr(value) {
  return Array.isArray(value) ? value : [];
}

export function obj(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// Numbers of an array, with null where an element is not a finite number.
export function numbers(value) {
  return arr(value).map(num);
}

const fixedFormats = new Map();

function fixedFormat(decimals) {
  let format = fixedFormats.get(decimals);
  if (!format) {
    format = new Intl.NumberFormat("en-US", { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
    fixedFormats.set(decimals, format);
  }
  return format;
}

// Thousands separators and a fixed number of decimals: 12,345.60.
export function fixed(value, decimals = 2) {
  const v = num(value);
  if (v === null) return DASH;
  const text = fixedFormat(decimals).format(v);
  return text === "-0" || /^-0\.0*$/.test(text) ? text.slice(1) : text;
}

export function int(value) {
  const v = num(value);
  return v === null ? DASH : fixed(Math.round(v), 0);
}

// A fraction as a percentage: 0.0123 → "1.23 %".
export function percent(value, decimals = 2) {
  const v = num(value);
  return v === null ? DASH : fixed(v * 100, decimals) + " %";
}

// Plain text, or a dash when the member is missing or empty.
export function text(value) {
  const s = str(value);
  return s === null || s === "" ? DASH : s;
}

// Seconds as "12.3 s" below a minute, else as a clock: "3:05", "1:02:05".
export function duration(seconds) {
  const s = num(seconds);
  if (s === null || s < 0) return DASH;
  if (s < 60) return fixed(s, 1) + " s";
  const whole = Math.floor(s);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const two = (n) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(whole % 60)}` : `${m}:${two(whole % 60)}`;
}

// Microseconds since the start of the simulated day as 09:30:00.250.
export function clockOfDay(micros) {
  const us = num(micros);
  if (us === null || us < 0) return DASH;
  const ms = Math.floor(us / 1000);
  const two = (n) => String(n).padStart(2, "0");
  const h = Math.floor(ms / 3600000);
  const m = Math.floor((ms % 3600000) / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  return `${two(h)}:${two(m)}:${two(s)}.${String(ms % 1000).padStart(3, "0")}`;
}

// Axis labels: as many decimals as the tick step needs, grouped thousands,
// and k / M suffixes once the numbers get long.
export function axisLabel(value, step) {
  const magnitude = Math.abs(value);
  if (magnitude >= 1e6 && step >= 1e5) return fixed(value / 1e6, step >= 1e6 ? 0 : 1) + "M";
  if (magnitude >= 1e4 && step >= 1e3) return fixed(value / 1e3, step >= 1e3 ? 0 : 1) + "k";
  const decimals = step > 0 ? Math.min(6, Math.max(0, -Math.floor(Math.log10(step) + 1e-9))) : 2;
  return fixed(value, decimals);
}

export function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Wall-clock time of day for logs of commands: 14:02:03.
export function wallTime(date = new Date()) {
  return date.toLocaleTimeString("en-GB", { hour12: false });
}

const written = new WeakMap();

// Replaces an element's content only when the markup differs from what was
// written last; the markup is remembered aside, not in the document, so an
// unchanged table costs the page no style or layout work.
export function setHtml(element, html) {
  if (written.get(element) === html) return;
  element.innerHTML = html;
  written.set(element, html);
}

// Sets an element's text only when it differs: writing even the same text
// replaces the text node and costs the page a layout.
export function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

export function setAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

export function setData(element, name, value) {
  if (element.dataset[name] !== value) element.dataset[name] = value;
}
