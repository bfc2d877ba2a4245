// The engine's view: "monitor" frames from qorv-monitor, one per publish
// interval, and the engine's replies to the buttons ("command_response").
//
// An update carries only what happened since the previous one (trades,
// counter deltas), so the view keeps the session's history itself: trade
// prices, best prices and indicative prices by engine time, and per-second
// activity by the time frames arrived. An engine time that goes backwards
// means a new session (Reset, or a new engine): the history starts over.

import { canvasSize, colours, depthLadder, lineChart } from "./charts.js";
import { CountWindow, PointSeries } from "./series.js";
import { DASH, arr, clockOfDay, duration, fixed, int, num, obj, setAttribute, setData, setHtml, setText, str, text, wallTime } from "./format.js";

const TRADES_KEPT = 20000;
const QUOTES_KEPT = 8000;
const RATE_WINDOW_MS = 5000;
const RATE_HISTORY_MS = 120000;

// The nine counters of a statistics delta, by what they count.
const SIDES = [
  ["orders initiated", "buy_init", "sell_init"],
  ["cancels", "cancel_suc_b", "cancel_suc_s"],
  ["market orders failed", "market_fail_b", "market_fail_s"],
];
const TRADE_KINDS = [
  ["trades, limit order in", "ll_trades"],
  ["trades, limit × market", "lm_trades"],
  ["trades, market order in", "ml_trades"],
];
const COUNTERS = ["ll_trades", "lm_trades", "ml_trades", "cancel_suc_b", "cancel_suc_s", "market_fail_b",
  "market_fail_s", "buy_init", "sell_init"];
const COUNTER_INDEX = Object.fromEntries(COUNTERS.map((c, k) => [c, k]));
const RATE_LINES = [
  { label: "buys", colour: colours.bid, counters: ["buy_init"] },
  { label: "sells", colour: colours.ask, counters: ["sell_init"] },
  { label: "trades", colour: colours.trade, counters: ["ll_trades", "lm_trades", "ml_trades"] },
  { label: "cancels", colour: colours.faint, counters: ["cancel_suc_b", "cancel_suc_s"] },
  { label: "failures", colour: colours.rose, counters: ["market_fail_b", "market_fail_s"] },
];

const RULES = {
  continuous: () => "continuous matching",
  pool_collect: (rule) => (rule.publish_indicative === false ? "call auction, collecting" : "call auction, collecting, indicative shown"),
  pool_match: () => "call auction, matching",
  reject: (rule) => "orders refused" + (str(rule.reason) ? ` (${rule.reason.replace(/_/g, " ")})` : ""),
};

// The rates come in one-second buckets, so drawing them more often than
// once a second shows nothing new.
const RATES_DRAW_INTERVAL_MS = 1000;

const PERSISTENCE_STREAMS = ["trade_intents", "lob_snapshots", "trade_records"];

export function createEngineView(root, send, requestDraw) {
  const fields = new Map([...root.querySelectorAll("[data-field]")].map((e) => [e.dataset.field, e]));
  const priceCanvas = root.querySelector("#engine-price");
  const bookCanvas = root.querySelector("#engine-book");
  const ratesCanvas = root.querySelector("#engine-rates");
  const ratesBody = root.querySelector("#rates-table tbody");
  const replyBox = root.querySelector("#engine-reply");
  const persistenceBox = root.querySelector("#persistence");
  const buttons = [...root.querySelectorAll("[data-engine-command]")];
  root.querySelector("#rates-legend").innerHTML = RATE_LINES.map(
    (l) => `<span class="key"><span class="swatch" style="background:${l.colour}"></span>${l.label} <b data-rate="${l.label}">${DASH}</b></span>`,
  ).join("");
  const rateFigures = new Map([...root.querySelectorAll("[data-rate]")].map((e) => [e.dataset.rate, e]));

  let latest = null;
  let lastTimestamp = -Infinity;
  const trades = new PointSeries(TRADES_KEPT);          // engine time, price
  const bids = new PointSeries(QUOTES_KEPT);            // engine time, best bid or none
  const asks = new PointSeries(QUOTES_KEPT);
  const indicatives = new PointSeries(QUOTES_KEPT);     // engine time, indicative price
  let lastTrade = null;
  const samples = new CountWindow(COUNTERS.length);     // arrival ms, the COUNTERS of its update
  const sampleCounts = new Float64Array(COUNTERS.length);
  let priceDecimals = 2;
  let dirty = { header: false, price: false, book: false, rates: false, persistence: false };
  let ratesDrawnAt = -Infinity;
  let ratesLater = null;
  let bookShown = null;
  let persistenceCells = null;  // the open run's table cells, null while the panel shows a note

  for (const button of buttons) {
    button.addEventListener("click", () => {
      const name = button.dataset.engineCommand;
      if (send({ type: "command", command: name })) {
        replyBox.className = "reply";
        replyBox.textContent = `${name} sent at ${wallTime()}, waiting for the engine…`;
      } else {
        replyBox.className = "reply error";
        replyBox.textContent = `${name} not sent: the connection is closed.`;
      }
    });
  }

  function startSession() {
    for (const series of [trades, bids, asks, indicatives]) series.clear();
    lastTrade = null;
  }

  function update(data, arrivedAt) {
    const d = obj(data);
    const status = obj(d.system_status);
    const config = obj(status.config);
    const timestamp = num(d.timestamp);
    if (timestamp !== null) {
      if (timestamp < lastTimestamp) startSession();
      lastTimestamp = timestamp;
    }
    const scale = num(config.price_scale);
    if (scale !== null && scale > 0) priceDecimals = Math.min(6, Math.max(0, Math.ceil(Math.log10(scale) - 1e-9)));

    for (const p of arr(d.price_updates)) {
      const u = obj(p);
      const price = num(u.last_price);
      if (price === null) continue;
      trades.push(num(u.timestamp) ?? timestamp, price);
      lastTrade = u;
    }
    if (timestamp !== null) {
      const bidLevels = num(status.book_bid_levels);
      const askLevels = num(status.book_ask_levels);
      bids.push(timestamp, bidLevels === 0 ? null : num(status.best_bid));
      asks.push(timestamp, askLevels === 0 ? null : num(status.best_ask));
      const indicative = obj(d.indicative);
      const indicativePrice = num(indicative.indicative_price);
      indicatives.push(num(indicative.timestamp) ?? timestamp, indicativePrice);
    }

    const delta = obj(d.stats_delta);
    if (Object.keys(delta).length > 0) {
      for (let k = 0; k < COUNTERS.length; k++) sampleCounts[k] = num(delta[COUNTERS[k]]) ?? 0;
      samples.push(arrivedAt, sampleCounts);
      samples.dropBefore(arrivedAt - RATE_HISTORY_MS - 2000);
    }
    // The update's trades are in the price series now. The page keeps the
    // rest of the update until the next one, but not the trades: kept, a
    // hundred objects or more of every update would outlive the collector's
    // young-object passes and pile up among the old objects, which the
    // collector of an embedded web view reclaims only now and then.
    const { price_updates: _inSeries, ...kept } = d;
    latest = kept;
    dirty = { header: true, price: true, book: true, rates: true, persistence: true };
    return latest;
  }

  function commandResponse(frame) {
    const name = str(frame.command) ?? "command";
    const response = obj(frame.response);
    const [kind] = Object.keys(response);
    const body = obj(response[kind]);
    let message = str(body.message);
    if (message === null) message = kind === "Status" ? `engine ${text(body.engine_state)}` : kind === undefined ? "no reply" : "";
    replyBox.className = "reply " + (kind === "Error" ? "error" : kind === "Ok" ? "ok" : "");
    replyBox.textContent = `${name} → ${kind ?? "reply"}${message ? ": " + message : ""} (${wallTime()})`;
  }

  function set(name, value) {
    const e = fields.get(name);
    if (e) setText(e, value);
  }

  function price(value) {
    return fixed(value, priceDecimals);
  }

  function renderHeader() {
    const d = latest;
    const status = obj(d.system_status);
    const state = obj(d.engine_state);
    const config = obj(status.config);
    const life = str(state.life_state) ?? str(status.engine_state);
    set("life_state", text(life));
    setData(fields.get("life_state"), "value", life ?? "");
    for (const b of buttons) {
      const allowed = {
        Start: life !== "Running" && life !== "Paused",
        Pause: life === "Running",
        Resume: life === "Paused",
        Stop: life === "Running" || life === "Paused",
      };
      const disabled = life !== null && !allowed[b.dataset.engineCommand];
      if (b.disabled !== disabled) b.disabled = disabled;
    }
    const time = num(state.current_time);
    const sim = str(state.time_source) === "Sim" || str(config.mode) === "schedule";
    set("clock", time === null ? DASH : sim ? clockOfDay(time) : "t " + int(time));
    const rule = obj(state.current_rule);
    const kind = str(rule.kind);
    const describe = kind !== null && Object.hasOwn(RULES, kind) ? RULES[kind] : null;
    const phase = str(status.phase);
    set("session", [phase, describe ? describe(rule) : kind].filter(Boolean).join(" · ") || DASH);
    set("mode", [str(config.mode), str(config.price_mode)].filter(Boolean).join(" · ") || DASH);
    set("total_orders", int(status.total_orders));
    set("total_trades", int(status.total_trades));
    set("orders_per_sec", fixed(status.orders_per_sec, 1));
    set("trades_per_sec", fixed(status.trades_per_sec, 1));
    set("book_bid_levels", int(status.book_bid_levels));
    set("book_ask_levels", int(status.book_ask_levels));
    set("book_bid_volume", int(status.book_bid_volume));
    set("book_ask_volume", int(status.book_ask_volume));
    const hasBid = num(status.book_bid_levels) !== 0;
    const hasAsk = num(status.book_ask_levels) !== 0;
    set("best_bid", hasBid ? price(status.best_bid) : DASH);
    set("best_ask", hasAsk ? price(status.best_ask) : DASH);
    const spread = hasBid && hasAsk ? price(status.spread) : DASH;
    set("spread", spread);
    set("book_spread", spread);
    const bid = num(status.best_bid), ask = num(status.best_ask);
    set("mid", hasBid && hasAsk && bid !== null && ask !== null ? price((bid + ask) / 2) : DASH);
    set("uptime", duration(status.uptime_sec));
    if (lastTrade) {
      set("last_trade", price(lastTrade.last_price));
      const side = str(lastTrade.side);
      const initiator = side === "Buy" ? "buyer" : side === "Sell" ? "seller" : null;
      const quantity = num(lastTrade.last_quantity);
      set("last_trade_detail", `${int(quantity)} ${quantity === 1 ? "share" : "shares"}` + (initiator ? `, ${initiator} initiated` : ""));
    } else {
      set("last_trade", DASH);
      set("last_trade_detail", "none this session");
    }
    const indicative = obj(d.indicative);
    set("indicative", Object.keys(indicative).length === 0 ? DASH
      : `${price(indicative.indicative_price)} · ${int(indicative.indicative_volume)} shares · ${int(indicative.pool_order_count)} orders`);
  }

  function renderPrice() {
    const sim = str(obj(latest.engine_state).time_source) === "Sim";
    lineChart(priceCanvas, {
      series: [
        { points: bids, colour: colours.bid, step: true, width: 1.25 },
        { points: asks, colour: colours.ask, step: true, width: 1.25 },
        { points: trades, colour: colours.trade, width: 1, dots: true, dotRadius: 1.6 },
        { points: indicatives, colour: colours.indicative, line: false, dots: true, dotRadius: 2.2 },
      ],
      xFormat: sim ? (v) => clockOfDay(v).slice(0, 8) : undefined,
      yFormat: (v, step) => fixed(v, Math.max(0, Math.min(priceDecimals, -Math.floor(Math.log10(step) + 1e-9)))),
      empty: "no prices yet: the book is empty and nothing has traded",
    });
  }

  function renderBook() {
    const book = obj(latest.lob_snapshot);
    const side = (prices, quantities) => {
      const p = arr(prices), q = arr(quantities);
      const levels = [];
      for (let i = 0; i < Math.min(p.length, q.length); i++) {
        if (num(p[i]) !== null && num(q[i]) !== null) levels.push([p[i], q[i]]);
      }
      return levels;
    };
    const bidLevels = side(book.bid_prices, book.bid_qtys);
    const askLevels = side(book.ask_prices, book.ask_qtys);
    let spreadText = "no spread: one side is empty";
    if (bidLevels.length && askLevels.length) {
      const spread = askLevels[0][0] - bidLevels[0][0];
      const mid = (askLevels[0][0] + bidLevels[0][0]) / 2;
      spreadText = `spread ${price(spread)}` + (mid > 0 ? ` (${fixed((spread / mid) * 10000, 1)} bp)` : "");
    }
    depthLadder(bookCanvas, {
      bids: bidLevels,
      asks: askLevels,
      depth: 5,
      priceFormat: price,
      spreadText,
      empty: Object.keys(book).length ? "the book is empty" : "no book in this update (monitoring disabled?)",
    });
  }

  // Rates by the time updates arrived: one-second buckets for the chart and
  // the last few seconds for the figures. A bucket's counts are those of the
  // updates that arrived in it; the oldest bucket may be only partly covered.
  function renderRates() {
    if (samples.length === 0) {
      lineChart(ratesCanvas, { series: [], empty: "no statistics in the updates yet" });
      setHtml(ratesBody, `<tr><td colspan="3" class="muted">no statistics yet</td></tr>`);
      return;
    }
    const now = samples.at(samples.length - 1);
    const first = samples.at(0);
    const buckets = Math.round(RATE_HISTORY_MS / 1000);
    const sums = COUNTERS.map(() => new Float64Array(buckets));
    const windowSums = new Float64Array(COUNTERS.length);
    let windowStart = null;
    for (let i = samples.length - 1; i >= 0; i--) {
      const at = samples.at(i);
      const age = now - at;
      const bucket = Math.floor(age / 1000);
      if (bucket >= buckets) break;
      for (let k = 0; k < COUNTERS.length; k++) sums[k][bucket] += samples.count(i, k);
      if (age < RATE_WINDOW_MS) {
        for (let k = 0; k < COUNTERS.length; k++) windowSums[k] += samples.count(i, k);
      } else if (windowStart === null) {
        windowStart = at;
      }
    }
    // The window covers the time since the update before its first one; with
    // fewer updates than that, the time since the first plus one interval.
    const interval = num(obj(obj(latest.system_status).config).monitor_publish_interval_ms) ?? 100;
    const covered = windowStart !== null ? now - windowStart : Math.min(RATE_WINDOW_MS, now - first + interval);
    const seconds = Math.max(covered, 1) / 1000;
    const oldest = Math.min(buckets, Math.ceil((now - first + 1) / 1000));
    const windowRate = (counters) => counters.reduce((total, c) => total + windowSums[COUNTER_INDEX[c]], 0) / seconds;
    const series = RATE_LINES.map((line) => {
      const points = [];
      for (let k = oldest - 1; k >= 0; k--) {
        let total = 0;
        for (const c of line.counters) total += sums[COUNTER_INDEX[c]][k];
        points.push([-k - 0.5, total]);
      }
      const figure = rateFigures.get(line.label);
      if (figure) setText(figure, fixed(windowRate(line.counters), 1));
      return { points, colour: line.colour, width: 1.5 };
    });
    // The axis grows with the history, from half a minute to two minutes.
    const reach = Math.min(RATE_HISTORY_MS / 1000, Math.max(30, Math.ceil((now - first) / 10000) * 10));
    lineChart(ratesCanvas, {
      series,
      xRange: [-reach, 0],
      yInclude: [0],
      xFormat: (v) => (v === 0 ? "now" : `${fixed(-v, 0)} s ago`),
      yFormat: (v, step) => fixed(v, step < 1 ? 1 : 0),
    });
    const rows = SIDES.map(([label, buy, sell]) =>
      `<tr><td>${label}</td><td class="num">${fixed(windowRate([buy]), 1)}</td><td class="num">${fixed(windowRate([sell]), 1)}</td></tr>`);
    for (const [label, counter] of TRADE_KINDS) {
      rows.push(`<tr><td>${label}</td><td class="num" colspan="2">${fixed(windowRate([counter]), 1)}</td></tr>`);
    }
    rows.push(`<tr><td colspan="3" class="muted">per second over the last ${fixed(seconds, 0)} s</td></tr>`);
    setHtml(ratesBody, rows.join(""));
  }

  // The recording panel's table changes shape only when a run opens or
  // closes, while its figures move on nearly every update: the table is
  // written once per run and its cells are then updated in place.
  // Rewriting the whole table several times a second made WebKit's
  // web-content process grow for as long as a run was recorded.
  function renderPersistence() {
    const config = obj(obj(latest.system_status).config);
    if (!("persistence_state" in latest) || latest.persistence_state === null) {
      persistenceCells = null;
      const master = config.persistence_master_enabled;
      setHtml(persistenceBox, `<p class="muted">Not recording: ${master === true
        ? "recording is configured, no run is open."
        : "recording is switched off in the engine's configuration."}</p>`);
      return;
    }
    if (persistenceCells === null) persistenceCells = persistenceTable();
    const state = obj(latest.persistence_state);
    setText(persistenceCells.runId, text(state.run_id));
    for (const { name, fill, bar, channelText, pending, dropped } of persistenceCells.streams) {
      const s = obj(state[name]);
      const percent = num(s.channel_fill_pct);
      const channel = str(s.channel_state) ?? "";
      setData(fill, "state", channel);
      setAttribute(fill, "title", `writer queue ${percent === null ? DASH : percent + " %"} full`);
      setAttribute(bar, "style", `width:${Math.min(100, Math.max(0, percent ?? 0))}%`);
      setText(channelText, text(channel).replace(/_/g, " "));
      setText(pending, int(s.pending_records));
      setText(dropped, int(s.overflow_dropped_count));
    }
  }

  // No column for total_written_records: the engine sends it as 0 always,
  // and a column that never moves would read as a writer that never writes.
  function persistenceTable() {
    setHtml(persistenceBox, `<p>Run <b data-field="run_id"></b></p>
      <div class="table-box"><table><thead><tr><th>stream</th><th>queue</th><th>state</th>
        <th class="num">pending</th><th class="num">dropped</th></tr></thead>
        <tbody>${PERSISTENCE_STREAMS.map((name) => `<tr data-stream="${name}"><td>${name.replace(/_/g, " ")}</td>
        <td><div class="fill"><span></span></div></td><td></td><td class="num"></td><td class="num"></td></tr>`).join("")}</tbody></table></div>`);
    return {
      runId: persistenceBox.querySelector("[data-field=run_id]"),
      streams: PERSISTENCE_STREAMS.map((name) => {
        const cells = persistenceBox.querySelector(`tr[data-stream="${name}"]`).cells;
        return { name, fill: cells[1].firstElementChild, bar: cells[1].firstElementChild.firstElementChild,
          channelText: cells[2], pending: cells[3], dropped: cells[4] };
      }),
    };
  }

  function render() {
    if (!latest) return;
    if (dirty.header) renderHeader();
    if (dirty.price) renderPrice();
    if (dirty.book) {
      // The top of the book often stays as it was from one update to the next.
      const size = canvasSize(bookCanvas);
      const shown = JSON.stringify(latest.lob_snapshot ?? null) + size.width + "x" + size.height + priceDecimals;
      if (shown !== bookShown) renderBook();
      bookShown = shown;
    }
    let ratesWait = 0;
    if (dirty.rates) {
      const now = performance.now();
      ratesWait = ratesDrawnAt + RATES_DRAW_INTERVAL_MS - now;
      if (ratesWait <= 0) {
        renderRates();
        ratesDrawnAt = now;
      } else if (ratesLater === null) {
        ratesLater = setTimeout(() => {
          ratesLater = null;
          requestDraw();
        }, ratesWait);
      }
    }
    if (dirty.persistence) renderPersistence();
    dirty = { header: false, price: false, book: false, rates: ratesWait > 0, persistence: false };
  }

  // Canvases take their new size at the next drawing.
  function resized() {
    dirty.price = dirty.book = dirty.rates = true;
    bookShown = null;
    ratesDrawnAt = -Infinity;
  }

  return { update, commandResponse, render, resized };
}
