// The engine's view: "monitor" frames from qorv-monitor, one per publish
// interval, and the engine's replies to the buttons ("command_response").
//
// An update carries only what happened since the previous one (trades,
// counter deltas), so the view keeps the session's history itself: trade
// prices, best prices and indicative prices by engine time, and per-second
// activity by the time frames arrived. An engine time that goes backwards
// means a new session (Reset, or a new engine): the history starts over.
//
// Nothing of an update outlives its arrival: what the view shows is copied
// into records made once, and a string is taken only when it differs from
// the one held. Whatever of an update is still referenced when the
// collector runs grows old, and WebKit's web process collects old objects
// only now and then: an update kept until the next one, ten a second, piled
// up in the web process for as long as the page was open.

import { canvasSize, colours, depthLadder, lineChart } from "./charts.js";
import { BookSide, CountWindow, PointSeries } from "./series.js";
import { DASH, arr, clockOfDay, duration, fixed, int, keptStr, num, obj, setAttribute, setData, setHtml, setText, str, text, wallTime } from "./format.js";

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
  pool_collect: (rule) => (rule.indicativeHidden ? "call auction, collecting" : "call auction, collecting, indicative shown"),
  pool_match: () => "call auction, matching",
  reject: (rule) => "orders refused" + (rule.reason ? ` (${rule.reason.replace(/_/g, " ")})` : ""),
};

// The rates come in one-second buckets, so drawing them more often than
// once a second shows nothing new.
const RATES_DRAW_INTERVAL_MS = 1000;

const PERSISTENCE_STREAMS = ["trade_intents", "lob_snapshots", "trade_records"];

// The figures of system_status the header shows, kept as numbers.
const STATUS_FIGURES = ["total_orders", "total_trades", "orders_per_sec", "trades_per_sec", "book_bid_levels",
  "book_ask_levels", "book_bid_volume", "book_ask_volume", "best_bid", "best_ask", "spread", "uptime_sec"];
const RATE_BUCKETS = Math.round(RATE_HISTORY_MS / 1000);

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

  // What the view shows of the latest update, overwritten in place by each.
  const shown = {
    received: false,
    life: null,
    time: null,
    timeSource: null,
    mode: null,
    priceMode: null,
    phase: null,
    rule: { kind: null, indicativeHidden: false, reason: null },
    status: Object.fromEntries(STATUS_FIGURES.map((name) => [name, null])),
    publishInterval: null,
    indicative: { present: false, price: null, volume: null, orders: null },
    book: { present: false, bids: new BookSide(), asks: new BookSide(), changed: true },
    recording: { open: false, configured: false, runId: null },
    streams: PERSISTENCE_STREAMS.map((name) => ({ name, fill: null, state: null, pending: null, dropped: null })),
  };
  const lastTrade = { present: false, price: null, side: null, quantity: null };
  let lastTimestamp = -Infinity;
  const trades = new PointSeries(TRADES_KEPT);          // engine time, price
  const bids = new PointSeries(QUOTES_KEPT);            // engine time, best bid or none
  const asks = new PointSeries(QUOTES_KEPT);
  const indicatives = new PointSeries(QUOTES_KEPT);     // engine time, indicative price
  const samples = new CountWindow(COUNTERS.length);     // arrival ms, the COUNTERS of its update
  const sampleCounts = new Float64Array(COUNTERS.length);
  const bucketSums = COUNTERS.map(() => new Float64Array(RATE_BUCKETS));
  const windowSums = new Float64Array(COUNTERS.length);
  const rateSeries = RATE_LINES.map((line) => ({ points: new PointSeries(RATE_BUCKETS), colour: line.colour, width: 1.5 }));
  let priceDecimals = 2;
  const dirty = { header: false, price: false, book: false, rates: false, persistence: false };
  let ratesDrawnAt = -Infinity;
  let ratesLater = null;
  const bookDrawn = { width: 0, height: 0, decimals: -1 };
  let rateCells = null;         // the rates table's figure cells, null while it shows a note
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
    lastTrade.present = false;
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
      lastTrade.present = true;
      lastTrade.price = price;
      lastTrade.side = keptStr(lastTrade.side, u.side);
      lastTrade.quantity = num(u.last_quantity);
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
    take(d, status, config);
    dirty.header = dirty.price = dirty.book = dirty.rates = dirty.persistence = true;
  }

  function take(d, status, config) {
    const state = obj(d.engine_state);
    shown.received = true;
    shown.life = keptStr(shown.life, str(state.life_state) ?? status.engine_state);
    shown.time = num(state.current_time);
    shown.timeSource = keptStr(shown.timeSource, state.time_source);
    shown.mode = keptStr(shown.mode, config.mode);
    shown.priceMode = keptStr(shown.priceMode, config.price_mode);
    shown.phase = keptStr(shown.phase, status.phase);
    const rule = obj(state.current_rule);
    shown.rule.kind = keptStr(shown.rule.kind, rule.kind);
    shown.rule.indicativeHidden = rule.publish_indicative === false;
    shown.rule.reason = keptStr(shown.rule.reason, rule.reason);
    for (const name of STATUS_FIGURES) shown.status[name] = num(status[name]);
    shown.publishInterval = num(config.monitor_publish_interval_ms);

    const indicative = obj(d.indicative);
    shown.indicative.present = Object.keys(indicative).length > 0;
    shown.indicative.price = num(indicative.indicative_price);
    shown.indicative.volume = num(indicative.indicative_volume);
    shown.indicative.orders = num(indicative.pool_order_count);

    const book = obj(d.lob_snapshot);
    const present = Object.keys(book).length > 0;
    const bidsChanged = shown.book.bids.take(book.bid_prices, book.bid_qtys);
    const asksChanged = shown.book.asks.take(book.ask_prices, book.ask_qtys);
    if (bidsChanged || asksChanged || present !== shown.book.present) shown.book.changed = true;
    shown.book.present = present;

    const recording = shown.recording;
    recording.open = "persistence_state" in d && d.persistence_state !== null;
    recording.configured = config.persistence_master_enabled === true;
    const persistence = obj(d.persistence_state);
    recording.runId = keptStr(recording.runId, persistence.run_id);
    for (const stream of shown.streams) {
      const s = obj(persistence[stream.name]);
      stream.fill = num(s.channel_fill_pct);
      stream.state = keptStr(stream.state, s.channel_state);
      stream.pending = num(s.pending_records);
      stream.dropped = num(s.overflow_dropped_count);
    }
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
    const status = shown.status;
    const life = shown.life;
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
    const time = shown.time;
    const sim = shown.timeSource === "Sim" || shown.mode === "schedule";
    set("clock", time === null ? DASH : sim ? clockOfDay(time) : "t " + int(time));
    const kind = shown.rule.kind;
    const describe = kind !== null && Object.hasOwn(RULES, kind) ? RULES[kind] : null;
    set("session", [shown.phase, describe ? describe(shown.rule) : kind].filter(Boolean).join(" · ") || DASH);
    set("mode", [shown.mode, shown.priceMode].filter(Boolean).join(" · ") || DASH);
    set("total_orders", int(status.total_orders));
    set("total_trades", int(status.total_trades));
    set("orders_per_sec", fixed(status.orders_per_sec, 1));
    set("trades_per_sec", fixed(status.trades_per_sec, 1));
    set("book_bid_levels", int(status.book_bid_levels));
    set("book_ask_levels", int(status.book_ask_levels));
    set("book_bid_volume", int(status.book_bid_volume));
    set("book_ask_volume", int(status.book_ask_volume));
    const hasBid = status.book_bid_levels !== 0;
    const hasAsk = status.book_ask_levels !== 0;
    set("best_bid", hasBid ? price(status.best_bid) : DASH);
    set("best_ask", hasAsk ? price(status.best_ask) : DASH);
    const spread = hasBid && hasAsk ? price(status.spread) : DASH;
    set("spread", spread);
    set("book_spread", spread);
    const bid = status.best_bid, ask = status.best_ask;
    set("mid", hasBid && hasAsk && bid !== null && ask !== null ? price((bid + ask) / 2) : DASH);
    set("uptime", duration(status.uptime_sec));
    if (lastTrade.present) {
      set("last_trade", price(lastTrade.price));
      const side = lastTrade.side;
      const initiator = side === "Buy" ? "buyer" : side === "Sell" ? "seller" : null;
      const quantity = lastTrade.quantity;
      set("last_trade_detail", `${int(quantity)} ${quantity === 1 ? "share" : "shares"}` + (initiator ? `, ${initiator} initiated` : ""));
    } else {
      set("last_trade", DASH);
      set("last_trade_detail", "none this session");
    }
    const indicative = shown.indicative;
    set("indicative", !indicative.present ? DASH
      : `${price(indicative.price)} · ${int(indicative.volume)} shares · ${int(indicative.orders)} orders`);
  }

  function renderPrice() {
    const sim = shown.timeSource === "Sim";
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
    const bidLevels = shown.book.bids.levels();
    const askLevels = shown.book.asks.levels();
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
      empty: shown.book.present ? "the book is empty" : "no book in this update (monitoring disabled?)",
    });
  }

  // Rates by the time updates arrived: one-second buckets for the chart and
  // the last few seconds for the figures. A bucket's counts are those of the
  // updates that arrived in it; the oldest bucket may be only partly covered.
  function renderRates() {
    if (samples.length === 0) {
      lineChart(ratesCanvas, { series: [], empty: "no statistics in the updates yet" });
      rateCells = null;
      setHtml(ratesBody, `<tr><td colspan="3" class="muted">no statistics yet</td></tr>`);
      return;
    }
    const now = samples.at(samples.length - 1);
    const first = samples.at(0);
    for (const sums of bucketSums) sums.fill(0);
    windowSums.fill(0);
    let windowStart = null;
    for (let i = samples.length - 1; i >= 0; i--) {
      const at = samples.at(i);
      const age = now - at;
      const bucket = Math.floor(age / 1000);
      if (bucket >= RATE_BUCKETS) break;
      for (let k = 0; k < COUNTERS.length; k++) bucketSums[k][bucket] += samples.count(i, k);
      if (age < RATE_WINDOW_MS) {
        for (let k = 0; k < COUNTERS.length; k++) windowSums[k] += samples.count(i, k);
      } else if (windowStart === null) {
        windowStart = at;
      }
    }
    // The window covers the time since the update before its first one; with
    // fewer updates than that, the time since the first plus one interval.
    const interval = shown.publishInterval ?? 100;
    const covered = windowStart !== null ? now - windowStart : Math.min(RATE_WINDOW_MS, now - first + interval);
    const seconds = Math.max(covered, 1) / 1000;
    const oldest = Math.min(RATE_BUCKETS, Math.ceil((now - first + 1) / 1000));
    const windowRate = (counters) => counters.reduce((total, c) => total + windowSums[COUNTER_INDEX[c]], 0) / seconds;
    RATE_LINES.forEach((line, l) => {
      const points = rateSeries[l].points;
      points.clear();
      for (let k = oldest - 1; k >= 0; k--) {
        let total = 0;
        for (const c of line.counters) total += bucketSums[COUNTER_INDEX[c]][k];
        points.push(-k - 0.5, total);
      }
      const figure = rateFigures.get(line.label);
      if (figure) setText(figure, fixed(windowRate(line.counters), 1));
    });
    // The axis grows with the history, from half a minute to two minutes.
    const reach = Math.min(RATE_BUCKETS, Math.max(30, Math.ceil((now - first) / 10000) * 10));
    lineChart(ratesCanvas, {
      series: rateSeries,
      xRange: [-reach, 0],
      yInclude: [0],
      xFormat: (v) => (v === 0 ? "now" : `${fixed(-v, 0)} s ago`),
      yFormat: (v, step) => fixed(v, step < 1 ? 1 : 0),
    });
    if (rateCells === null) rateCells = ratesTable();
    SIDES.forEach(([, buy, sell], i) => {
      setText(rateCells.sides[i][0], fixed(windowRate([buy]), 1));
      setText(rateCells.sides[i][1], fixed(windowRate([sell]), 1));
    });
    TRADE_KINDS.forEach(([, counter], i) => setText(rateCells.kinds[i], fixed(windowRate([counter]), 1)));
    setText(rateCells.note, `per second over the last ${fixed(seconds, 0)} s`);
  }

  // The rates table, like the recording panel's, is written once and its
  // figures are then updated in place.
  function ratesTable() {
    const rows = SIDES.map(([label]) => `<tr><td>${label}</td><td class="num"></td><td class="num"></td></tr>`);
    for (const [label] of TRADE_KINDS) rows.push(`<tr><td>${label}</td><td class="num" colspan="2"></td></tr>`);
    rows.push(`<tr><td colspan="3" class="muted"></td></tr>`);
    setHtml(ratesBody, rows.join(""));
    const row = (i) => ratesBody.rows[i].cells;
    return {
      sides: SIDES.map((_, i) => [row(i)[1], row(i)[2]]),
      kinds: TRADE_KINDS.map((_, i) => row(SIDES.length + i)[1]),
      note: row(SIDES.length + TRADE_KINDS.length)[0],
    };
  }

  // The recording panel's table changes shape only when a run opens or
  // closes, while its figures move on nearly every update: the table is
  // written once per run and its cells are then updated in place, so an
  // update costs the page only the cells whose figures changed.
  function renderPersistence() {
    const recording = shown.recording;
    if (!recording.open) {
      persistenceCells = null;
      setHtml(persistenceBox, `<p class="muted">Not recording: ${recording.configured
        ? "recording is configured, no run is open."
        : "recording is switched off in the engine's configuration."}</p>`);
      return;
    }
    if (persistenceCells === null) persistenceCells = persistenceTable();
    setText(persistenceCells.runId, text(recording.runId));
    shown.streams.forEach((s, i) => {
      const { fill, bar, channelText, pending, dropped } = persistenceCells.streams[i];
      const percent = s.fill;
      const channel = s.state ?? "";
      setData(fill, "state", channel);
      setAttribute(fill, "title", `writer queue ${percent === null ? DASH : percent + " %"} full`);
      setAttribute(bar, "style", `width:${Math.min(100, Math.max(0, percent ?? 0))}%`);
      setText(channelText, text(channel).replace(/_/g, " "));
      setText(pending, int(s.pending));
      setText(dropped, int(s.dropped));
    });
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
        return { fill: cells[1].firstElementChild, bar: cells[1].firstElementChild.firstElementChild,
          channelText: cells[2], pending: cells[3], dropped: cells[4] };
      }),
    };
  }

  function render() {
    if (!shown.received) return;
    if (dirty.header) renderHeader();
    if (dirty.price) renderPrice();
    if (dirty.book) {
      // The top of the book often stays as it was from one update to the next.
      const size = canvasSize(bookCanvas);
      if (shown.book.changed || size.width !== bookDrawn.width || size.height !== bookDrawn.height
          || priceDecimals !== bookDrawn.decimals) {
        renderBook();
        bookDrawn.width = size.width;
        bookDrawn.height = size.height;
        bookDrawn.decimals = priceDecimals;
        shown.book.changed = false;
      }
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
    dirty.header = dirty.price = dirty.book = dirty.persistence = false;
    dirty.rates = ratesWait > 0;
  }

  // Canvases take their new size at the next drawing.
  function resized() {
    dirty.price = dirty.book = dirty.rates = true;
    shown.book.changed = true;
    ratesDrawnAt = -Infinity;
  }

  return { update, commandResponse, render, resized };
}
