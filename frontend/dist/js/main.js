// The page both bridges serve. It connects to the "/ws" route of the bridge
// that served it and picks its view from what the feed sends: "monitor"
// frames and command replies come only from qorv-monitor (the engine),
// "trader" frames only from qorv-trader-monitor. The choice is remembered
// per origin, so a page reopened on a paused engine, which publishes
// nothing, shows the right view at once.
//
// Frames only store data; drawing happens in an animation frame at most
// five times a second, so a burst of frames costs one drawing and a hidden
// page draws nothing.

import { createEngineView } from "./engine_view.js";
import { createTraderView } from "./trader_view.js";
import { onCanvasResize } from "./charts.js";
import { fixed, int, setText } from "./format.js";

const VIEW_KEY = "qorv-monitor-view";
const FIRST_FRAME_PATIENCE_MS = 2000;
const TRADER_SILENCE_MS = 10000;
const ENGINE_SILENCE_MS = 15000;
const PROBE_PATIENCE_MS = 5000;

const el = (id) => document.getElementById(id);

const state = {
  view: null,
  connection: "connecting",
  socket: null,
  openedAt: 0,
  retryDelay: 1000,
  retryAt: 0,
  frames: 0,
  unreadable: 0,
  lastFrameAt: null,
  lastMessageAt: null,
  probeAt: null,
  silenceLimit: TRADER_SILENCE_MS,
  keepUpdates: false,
  lastData: null,
  shownData: null,
  drawScheduled: false,
  drawnAt: -Infinity,
  drawWaiters: [],
};

function send(message) {
  if (!state.socket || state.socket.readyState !== WebSocket.OPEN) return false;
  state.socket.send(JSON.stringify(message));
  return true;
}

const views = {
  engine: { section: el("engine-view"), name: "engine monitor", controller: createEngineView(el("engine-view"), send, () => scheduleDraw()) },
  trader: { section: el("trader-view"), name: "trader monitor", controller: createTraderView(el("trader-view"), send, () => scheduleDraw()) },
};

function showView(name) {
  if (state.view === name) return;
  state.view = name;
  el("waiting-view").hidden = true;
  for (const [key, view] of Object.entries(views)) view.section.hidden = key !== name;
  el("view-name").textContent = views[name].name;
  document.title = "QORV " + views[name].name;
  try {
    localStorage.setItem(VIEW_KEY, name);
  } catch {
    // Storage may be unavailable (private mode, embedded views); the feed decides again next time.
  }
  views[name].controller.resized();
  scheduleDraw();
}

// Drawing at most five times a second is as often as anyone can read the
// figures, and the trader publishes no faster; the engine's updates that
// arrive in between are all taken in and drawn together.
const DRAW_INTERVAL_MS = 200;

function scheduleDraw() {
  if (state.drawScheduled) return;
  state.drawScheduled = true;
  const wait = Math.max(0, state.drawnAt + DRAW_INTERVAL_MS - performance.now());
  const draw = () => requestAnimationFrame((now) => {
    state.drawScheduled = false;
    state.drawnAt = now;
    if (state.view) {
      views[state.view].controller.render();
      state.shownData = state.lastData;
    }
    for (const resolve of state.drawWaiters.splice(0)) resolve();
  });
  if (wait > 0) setTimeout(draw, wait);
  else draw();
}

function onMessage(event) {
  const now = performance.now();
  state.lastMessageAt = now;
  state.probeAt = null;
  let frame;
  try {
    frame = JSON.parse(event.data);
  } catch {
    state.unreadable += 1;
    return;
  }
  if (frame === null || typeof frame !== "object") {
    state.unreadable += 1;
    return;
  }
  if (frame.type === "monitor" || frame.type === "trader") {
    const name = frame.type === "monitor" ? "engine" : "trader";
    showView(name);
    state.frames += 1;
    state.lastFrameAt = now;
    state.silenceLimit = TRADER_SILENCE_MS;
    views[name].controller.update(frame.data, now);
    if (state.keepUpdates) state.lastData = frame.data;
    scheduleDraw();
  } else if (frame.type === "command_response") {
    showView("engine");
    // GetStatus is only the page's own question whether the feed is alive.
    if (frame.command !== "GetStatus") views.engine.controller.commandResponse(frame);
  }
}

function setConnection(connection, label) {
  state.connection = connection;
  const pill = el("connection");
  pill.dataset.state = connection;
  pill.textContent = label;
}

function connect() {
  if (location.protocol !== "http:" && location.protocol !== "https:") {
    setConnection("closed", "no bridge: open this page through qorv-monitor or qorv-trader-monitor");
    return;
  }
  setConnection("connecting", "connecting…");
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  state.socket = socket;
  socket.onopen = () => {
    state.openedAt = performance.now();
    state.retryDelay = 1000;
    state.probeAt = null;
    setConnection("open", "connected");
  };
  socket.onmessage = onMessage;
  socket.onclose = () => {
    if (state.socket !== socket) return;
    state.socket = null;
    state.retryAt = performance.now() + state.retryDelay;
    setConnection("closed", "disconnected");
    setTimeout(connect, state.retryDelay);
    state.retryDelay = Math.min(8000, state.retryDelay * 2);
    tick();
  };
}

// Once a second: how fresh the data is, and whether the session still
// delivers. A bridge drops the feed of a session that fell far behind but
// keeps its connection open, so silence on an open connection is checked:
// the trader publishes every 200 ms whatever its state, while a paused
// engine publishes nothing, so there the page asks for the engine's status
// and starts over only when even that reply does not come.
function tick() {
  const now = performance.now();
  const fresh = el("freshness");
  if (state.connection === "closed") {
    const wait = Math.max(0, Math.ceil((state.retryAt - now) / 1000));
    if (state.socket === null && state.retryAt > 0) el("connection").textContent = wait > 0 ? `disconnected · retrying in ${wait} s` : "disconnected · retrying";
  }
  if (state.lastFrameAt === null) {
    setText(fresh, state.connection === "open" ? "waiting for data" : "");
  } else {
    const age = (now - state.lastFrameAt) / 1000;
    setText(fresh, "last update " + (age < 10 ? fixed(age, 1) : int(age)) + " s ago");
    fresh.classList.toggle("stale", age > 3);
  }
  setText(el("frame-count"), state.frames ? int(state.frames) + " frames" : "");
  if (state.connection !== "open" || !state.socket) return;

  const since = (t) => now - Math.max(t ?? 0, state.openedAt);
  if (state.view === null && since(state.lastMessageAt) > FIRST_FRAME_PATIENCE_MS && state.probeAt === null) {
    state.probeAt = now;
    send({ type: "command", command: "GetStatus" });
  } else if (state.view === "trader" && since(state.lastMessageAt) > state.silenceLimit) {
    // A trader that is not running is silent too: each time the page starts
    // over in vain, it waits twice as long before the next try.
    state.silenceLimit = Math.min(8 * TRADER_SILENCE_MS, state.silenceLimit * 2);
    state.socket.close();
  } else if (state.view === "engine") {
    if (state.probeAt !== null && now - state.probeAt > PROBE_PATIENCE_MS) {
      state.probeAt = null;
      state.socket.close();
    } else if (state.probeAt === null && since(state.lastMessageAt) > ENGINE_SILENCE_MS) {
      state.probeAt = now;
      send({ type: "command", command: "GetStatus" });
    }
  }
}

// A view that appears, or a window that changes size, gives its canvases
// new boxes; they are drawn again at the next frame.
onCanvasResize(() => {
  if (state.view) views[state.view].controller.resized();
  scheduleDraw();
});

// What the page shows, for the browser tests and for a look in the console.
window.qorvMonitor = {
  get view() { return state.view; },
  get connection() { return state.connection; },
  get frames() { return state.frames; },
  // The engine's view keeps nothing of an update once taken in (why: see
  // there), and the page holds none either unless asked to: then it holds
  // the last update as it came and the one its last drawing showed.
  get keepUpdates() { return state.keepUpdates; },
  set keepUpdates(keep) {
    state.keepUpdates = keep === true;
    if (!state.keepUpdates) state.lastData = state.shownData = null;
  },
  get lastData() { return state.lastData; },
  get shownData() { return state.shownData; },
  // Resolves once the page has drawn everything it has received so far.
  nextDraw() {
    const drawn = new Promise((resolve) => state.drawWaiters.push(resolve));
    scheduleDraw();
    return drawn;
  },
};

try {
  const remembered = localStorage.getItem(VIEW_KEY);
  if (remembered !== null && Object.hasOwn(views, remembered)) showView(remembered);
} catch {
  // No storage: wait for the feed.
}
setInterval(tick, 1000);
connect();
