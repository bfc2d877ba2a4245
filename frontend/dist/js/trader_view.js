// The trader population's view: "trader" frames from qorv-trader-monitor,
// each the whole snapshot of the population, every 200 ms.
//
// The snapshot already holds its own histories (prices, belief shapes, heat
// maps, events, WAD results), so the view keeps nothing between frames but
// what the user chose. The trader's replies to commands go to the bridge's
// log, not to the page: after a command the view says what it sent and then
// watches the snapshot for the effect.

import { byteGrid, canvasSize, colours, heatmap, lineChart, palettes, quantileBox, signedBars, trail } from "./charts.js";
import { DASH, arr, escapeHtml, fixed, int, num, numbers, obj, percent, setData, setHtml, setText, str, text, wallTime } from "./format.js";

const BELIEFS = ["miu_b", "miu_s", "tvalue"];
const BELIEF_NAMES = { miu_b: "μb", miu_s: "μs", tvalue: "T" };
const OFFSETS = 11;
const MAX_TRACKED = 50;
// Every agent decision moves the belief curves a little; once a second is
// enough to watch them learn.
const BELIEF_CURVE_PACE_MS = 1000;
const EVENTS_PACE_MS = 1000;
// The run state each command leads to (a reset rebuilds the population stopped).
const STATE_AFTER = { pause: "Paused", resume: "Running", stop: "Stopped", reset: "Stopped" };

// What a grid byte means in each mode the trader knows; any other mode
// text shows wealth.
const GRID_MODES = {
  pnl: { palette: palettes.diverging, low: "loss", high: "gain", note: "white: no change since the start" },
  activity: { palette: palettes.sequential, low: "idle 5,000+ ticks", high: "just acted", note: "" },
  shares: { palette: palettes.sequential, low: "no shares", high: "most shares", note: "" },
  wealth: { palette: palettes.diverging, low: "negative", high: "richest", note: "white: nothing" },
};

export function createTraderView(root, send, requestDraw) {
  const fields = new Map([...root.querySelectorAll("[data-field]")].map((e) => [e.dataset.field, e]));
  const replyBox = root.querySelector("#trader-reply");
  const priceCanvas = root.querySelector("#trader-price");
  const phaseCanvas = root.querySelector("#trader-phase");
  const wealthCanvas = root.querySelector("#trader-wealth");
  const cashCanvas = root.querySelector("#trader-cash");
  const gridCanvas = root.querySelector("#trader-grid");
  const wadCanvas = root.querySelector("#trader-wad");
  const gridSelect = root.querySelector("#grid-mode");
  const gridNote = root.querySelector("#grid-note");
  const gridLow = root.querySelector("#grid-low");
  const gridHigh = root.querySelector("#grid-high");
  const gridBar = root.querySelector("#grid-bar");
  const wadLatestBox = root.querySelector("#wad-latest");
  const practiceBox = root.querySelector("#practice");
  const dimensionSelect = root.querySelector("#dimension-select");
  const trackForm = root.querySelector("#track-form");
  const trackInput = root.querySelector("#track-input");
  const trackNote = root.querySelector("#track-note");
  const trackedBody = root.querySelector("#tracked-table tbody");
  const eventsBody = root.querySelector("#events-body");
  const beliefStatsBody = root.querySelector("#belief-stats tbody");
  const convergenceBody = root.querySelector("#convergence tbody");
  const beliefBoxes = Object.fromEntries(BELIEFS.map((b) => {
    const box = root.querySelector(`[data-belief="${b}"]`);
    return [b, {
      curve: box.querySelector('[data-chart="curve"]'),
      shapes: box.querySelector('[data-chart="shapes"]'),
      states: box.querySelector('[data-chart="states"]'),
    }];
  }));

  let latest = null;
  let dirty = false;
  const drawn = new Map();      // chart → signature of the data it shows
  const paintedAt = new Map();  // chart → when it was last drawn
  const later = new Map();      // chart → timer of a drawing put off by its pace
  let pendingGridMode = null;   // {mode, until}: the user's choice until the feed shows it
  let watched = null;           // {command, expected}: a command whose effect on sim_state is awaited
  let eventsSignature = null;
  let eventsDrawnAt = -Infinity;
  let eventsLater = null;
  let gridBarGradient = null;

  function sendCommand(command, description) {
    watched = null;
    const ok = send(command);
    replyBox.className = ok ? "reply" : "reply error";
    replyBox.textContent = ok
      ? `${description} sent at ${wallTime()}; the trader answers in the bridge's log, its effect shows here.`
      : `${description} not sent: the connection is closed.`;
    return ok;
  }

  for (const button of root.querySelectorAll("[data-trader-command]")) {
    let armed = null;
    const label = button.textContent;
    button.addEventListener("click", () => {
      const cmd = button.dataset.traderCommand;
      // Stop and reset cannot be taken back: the first click asks, the second acts.
      if (button.dataset.confirm && !armed) {
        button.textContent = button.dataset.confirm;
        button.classList.add("confirm");
        armed = setTimeout(() => {
          armed = null;
          button.textContent = label;
          button.classList.remove("confirm");
        }, 4000);
        return;
      }
      if (armed) {
        clearTimeout(armed);
        armed = null;
        button.textContent = label;
        button.classList.remove("confirm");
      }
      if (sendCommand({ cmd }, cmd)) watched = { command: cmd, expected: STATE_AFTER[cmd] };
    });
  }

  root.querySelector("#speed-button").addEventListener("click", () => {
    const raw = root.querySelector("#speed-input").value.trim();
    if (!/^\d+$/.test(raw) || !Number.isSafeInteger(Number(raw))) {
      replyBox.className = "reply error";
      replyBox.textContent = "The delay is a whole number of milliseconds, 0 or more.";
      return;
    }
    sendCommand({ cmd: "set_speed", value: Number(raw) }, `set_speed ${raw} ms`);
  });

  gridSelect.addEventListener("change", () => {
    const mode = gridSelect.value;
    if (sendCommand({ cmd: "set_grid_mode", mode }, `set_grid_mode ${mode}`)) {
      pendingGridMode = { mode, until: performance.now() + 5000 };
      gridNote.textContent = "changes at the next statistics pass";
    }
  });

  dimensionSelect.addEventListener("change", () => {
    for (const b of BELIEFS) drawn.delete(beliefBoxes[b].states);
    dirty = true;
    requestDraw();
  });

  trackForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const parts = trackInput.value.split(/[\s,;]+/).filter((p) => p !== "");
    const bad = parts.find((p) => !/^\d+$/.test(p) || Number(p) > 4294967295);
    if (bad !== undefined) {
      trackNote.className = "form-note error";
      trackNote.textContent = `"${bad}" is not an agent id`;
      return;
    }
    if (parts.length > MAX_TRACKED) {
      trackNote.className = "form-note error";
      trackNote.textContent = `at most ${MAX_TRACKED} agents`;
      return;
    }
    const ids = parts.map(Number);
    if (sendCommand({ cmd: "track_agents", ids }, ids.length ? `track_agents ${ids.join(", ")}` : "track_agents (none)")) {
      trackNote.className = "form-note";
      trackNote.textContent = ids.length ? "shown from the next statistics pass" : "tracking cleared";
    }
  });

  function update(data) {
    latest = obj(data);
    dirty = true;
  }

  function set(name, value) {
    const e = fields.get(name);
    if (e) setText(e, value);
  }

  // Draws a chart only when the data behind it changed or the canvas moved;
  // a chart given a pace draws at most that often, and a change it skips is
  // drawn when its time comes.
  function draw(canvas, signature, paint, paceMs = 0) {
    const size = canvasSize(canvas);
    const key = signature + "|" + size.width + "x" + size.height;
    if (drawn.get(canvas) === key) return;
    const now = performance.now();
    const wait = (paintedAt.get(canvas) ?? -Infinity) + paceMs - now;
    if (wait > 0 && drawn.has(canvas) && drawn.get(canvas).endsWith("|" + size.width + "x" + size.height)) {
      if (!later.has(canvas)) {
        later.set(canvas, setTimeout(() => {
          later.delete(canvas);
          dirty = true;
          requestDraw();
        }, wait));
      }
      return;
    }
    paint();
    drawn.set(canvas, key);
    paintedAt.set(canvas, now);
  }

  function renderHeader(d) {
    const state = str(d.sim_state);
    set("sim_state", text(state));
    setData(fields.get("sim_state"), "value", state ?? "");
    set("sim_time", int(d.sim_time));
    set("order_counter", int(d.order_counter));
    set("agent_num", int(d.agent_num));
    set("mode", text(d.mode));
    if (watched && state === watched.expected) {
      replyBox.className = "reply ok";
      replyBox.textContent = `${watched.command} took effect: the simulation is now ${state} (${wallTime()}).`;
      watched = null;
    }
  }

  function renderPrices(d) {
    const prices = numbers(d.price_history);
    const values = numbers(d.vt_history);
    set("mid_price", fixed(d.mid_price, 2));
    set("vt", fixed(d.vt, 2));
    set("mispricing", percent(d.mispricing, 2));
    set("bw_current", fixed(d.bw_current, 3));
    set("sw_current", fixed(d.sw_current, 3));
    const at = (list) => list.map((v, i) => [i - (list.length - 1), v]);
    draw(priceCanvas, prices.join() + "/" + values.join(), () => lineChart(priceCanvas, {
      series: [
        { points: at(values), colour: colours.value, width: 1.5 },
        { points: at(prices), colour: colours.trade, width: 2 },
      ],
      xFormat: (v) => (v === 0 ? "latest" : `${fixed(-v, 0)}k orders ago`),
      yFormat: (v, step) => fixed(v, step < 1 ? 2 : 0),
      zeroLine: true,
      empty: "no statistics pass yet (one every 1,000 orders)",
    }));
  }

  function renderPhase(d) {
    const points = arr(d.phase_trail).map((p) => [num(arr(p)[0]), num(arr(p)[1])]);
    set("phase_points", int(points.length));
    const xs = points.map(([x]) => x).filter((x) => x !== null);
    const reach = xs.length ? Math.max(...xs.map(Math.abs)) : 0;
    draw(phaseCanvas, points.length + ":" + points.slice(-3).join(), () => trail(phaseCanvas, {
      points,
      xRange: reach > 0 ? [-reach * 1.1, reach * 1.1] : undefined,
      yRange: [0, 1],
      zeroLine: true,
      xFormat: (v, step) => fixed(v * 100, step * 100 < 1 ? 1 : 0) + "%",
      yFormat: (v) => fixed(v, 1),
      empty: "no phase points yet",
    }));
  }

  function renderWealth(d) {
    set("wealth_mean", fixed(d.wealth_mean, 0));
    set("wealth_gini", fixed(d.wealth_gini, 3));
    set("total_cash", fixed(d.total_cash, 0));
    set("total_stock_value", fixed(d.total_stock_value, 0));
    const quantiles = numbers(d.wealth_quantiles);
    draw(wealthCanvas, quantiles.join() + "/" + d.wealth_mean, () =>
      quantileBox(wealthCanvas, quantiles, num(d.wealth_mean), (v) => fixed(v, 0)));
    draw(cashCanvas, `${d.total_cash}/${d.total_stock_value}`, () => signedBars(cashCanvas, [
      { label: "cash", value: num(d.total_cash), colour: colours.teal },
      { label: "stock", value: num(d.total_stock_value), colour: colours.violet },
    ]));
  }

  function renderBeliefs(d) {
    const dimension = Number(dimensionSelect.value);
    const convergence = numbers(d.convergence_diff);
    const offsetLabels = [[-5, "−5"], [-4, ""], [-3, "−3"], [-2, ""], [-1, "−1"], [0, "0"], [1, "+1"], [2, ""], [3, "+3"], [4, ""], [5, "+5"]]
      .filter(([, t]) => t !== "");
    BELIEFS.forEach((b, k) => {
      set(`convergence_${b}`, fixed(convergence[k], 4));
      const cell = obj(d[`${b}_per_price`]);
      const average = numbers(cell.weighted_avg).slice(0, OFFSETS);
      const instant = numbers(cell.instant_values).slice(0, OFFSETS);
      const boxes = beliefBoxes[b];
      const offsets = (list) => list.map((v, i) => [i - 5, v]);
      draw(boxes.curve, average.join() + "/" + instant.join(), () => lineChart(boxes.curve, {
        series: [
          { points: offsets(instant), colour: colours.faint, dash: [4, 3], width: 1.25 },
          { points: offsets(average), colour: colours.violet, width: 2, dots: true, dotRadius: 2 },
        ],
        xRange: [-5.3, 5.3],
        xLabels: offsetLabels,
        yInclude: b === "tvalue" ? [] : [0, 1],
        yFormat: (v, step) => fixed(v, step < 0.1 ? 2 : step < 1 ? 1 : 0),
        empty: "no samples yet",
      }), BELIEF_CURVE_PACE_MS);

      const shapes = arr(d[`${b}_shapes`]);
      const last = obj(shapes[shapes.length - 1]);
      draw(boxes.shapes, `${shapes.length}:${last.sim_time}:${arr(last.weighted_avg).join()}`, () => heatmap(boxes.shapes, {
        columns: shapes.length,
        rows: OFFSETS,
        value: (c, r) => num(arr(obj(shapes[c]).weighted_avg)[OFFSETS - 1 - r]),
        yLabels: [[0, "+5"], [5, "0"], [10, "−5"]],
        xLabels: shapes.length > 1
          ? [[0, "t " + int(obj(shapes[0]).sim_time)], [shapes.length - 1, "t " + int(last.sim_time)]]
          : [[0, "t " + int(last.sim_time)]],
        empty: "no history yet (one copy every 10,000 ticks)",
      }));

      const map = arr(arr(d[`heatmaps_${b}`])[dimension]);
      const rowSignature = map.map((row) => `${arr(row)[0]}:${numbers(arr(row)[1]).reduce((s, v) => s + (v ?? 0), 0)}`).join();
      const every = Math.max(1, Math.ceil(map.length / 6));
      draw(boxes.states, `${dimension}/${rowSignature}`, () => heatmap(boxes.states, {
        columns: OFFSETS,
        rows: map.length,
        value: (c, r) => num(arr(arr(map[r])[1])[c]),
        yLabels: map.map((row, r) => [r, r % every === 0 ? int(arr(row)[0]) : ""]).filter(([, t]) => t !== ""),
        xLabels: [[0, "−5"], [5, "0"], [10, "+5"]],
        empty: `no states for dimension ${dimension} yet`,
      }));
    });
  }

  function renderGrid(d) {
    const mode = str(d.agent_grid_mode);
    const bytes = arr(d.agent_grid_data);
    const now = performance.now();
    if (pendingGridMode && (pendingGridMode.mode === mode || now > pendingGridMode.until)) {
      pendingGridMode = null;
      gridNote.textContent = "";
    }
    if (!pendingGridMode && mode !== null && gridSelect.value !== mode) {
      if (![...gridSelect.options].some((o) => o.value === mode)) gridSelect.add(new Option(mode, mode));
      gridSelect.value = mode;
    }
    const meaning = mode !== null && Object.hasOwn(GRID_MODES, mode) ? GRID_MODES[mode] : GRID_MODES.wealth;
    if (!pendingGridMode) setText(gridNote, meaning.note);
    setText(gridLow, meaning.low);
    setText(gridHigh, meaning.high);
    const gradient = `linear-gradient(to right, ${[0, 0.25, 0.5, 0.75, 1].map((t) => `rgb(${meaning.palette(t).map((c) => c | 0).join(",")})`).join(",")})`;
    if (gridBarGradient !== gradient) {
      gridBar.style.background = gradient;
      gridBarGradient = gradient;
    }
    let sum = 0;
    for (const b of bytes) sum += typeof b === "number" ? b : 0;
    draw(gridCanvas, `${mode}:${bytes.length}:${sum}`, () => byteGrid(gridCanvas, bytes, meaning.palette));
  }

  function renderTracked(d) {
    const agents = arr(d.tracked_agents);
    const ids = arr(d.tracked_agent_ids);
    let rows;
    if (agents.length === 0) {
      rows = `<tr><td colspan="7" class="muted">${ids.length
        ? "waiting for the next statistics pass"
        : "no agent tracked: enter ids above"}</td></tr>`;
    } else {
      rows = agents.map((a) => {
        const agent = obj(a);
        const pnl = num(agent.pnl_pct);
        const tone = pnl === null || pnl === 0 ? "" : pnl > 0 ? "passed" : "failed";
        return `<tr><td class="num">${int(agent.id)}</td><td class="num">${fixed(agent.currency, 2)}</td>
          <td class="num">${int(agent.shares)}</td><td class="num">${fixed(agent.total_value, 2)}</td>
          <td class="num ${tone}">${pnl === null ? DASH : fixed(pnl, 2) + " %"}</td>
          <td>${escapeHtml(text(agent.last_action))}</td><td class="num">${fixed(agent.last_price, 2)}</td></tr>`;
      }).join("");
    }
    setHtml(trackedBody, rows);
  }

  // The list changes at most once a second: faster, nobody can read it. Its
  // rows are made once and only their texts change, so an update costs no
  // markup to parse and no elements to build.
  const eventRows = [];
  function eventRow(i) {
    while (eventRows.length <= i) {
      const tr = eventsBody.insertRow();
      const cells = [0, 1, 2, 3, 4].map(() => tr.insertCell());
      for (const k of [0, 2, 3, 4]) cells[k].className = "num";
      eventRows.push({ tr, cells });
    }
    return eventRows[i];
  }

  function renderEvents(d) {
    const now = performance.now();
    if (now - eventsDrawnAt < EVENTS_PACE_MS) {
      if (!eventsLater) eventsLater = setTimeout(() => {
        eventsLater = null;
        dirty = true;
        requestDraw();
      }, eventsDrawnAt + EVENTS_PACE_MS - now);
      return;
    }
    const events = arr(d.recent_events);
    const newest = obj(events[events.length - 1]);
    const signature = `${events.length}:${newest.sim_time}:${newest.agent_id}:${newest.event_type}:${newest.price}`;
    if (eventsSignature === signature) return;
    eventsSignature = signature;
    eventsDrawnAt = now;
    const shown = Math.max(1, events.length);
    for (let i = 0; i < shown; i++) {
      const { tr, cells } = eventRow(i);
      if (tr.hidden) tr.hidden = false;
      if (events.length === 0) {
        setText(cells[0], "");
        setText(cells[1], "no events yet");
        for (const k of [2, 3, 4]) setText(cells[k], "");
        continue;
      }
      const e = obj(events[events.length - 1 - i]);
      const type = text(e.event_type);
      const tone = type === "buy" || type === "sell" || type === "cancel" ? "ev-" + type : "";
      if (cells[1].className !== tone) cells[1].className = tone;
      setText(cells[0], int(e.sim_time));
      setText(cells[1], type);
      setText(cells[2], int(e.agent_id));
      setText(cells[3], fixed(e.price, 2));
      setText(cells[4], fixed(e.will, 3));
    }
    for (let i = shown; i < eventRows.length; i++) if (!eventRows[i].tr.hidden) eventRows[i].tr.hidden = true;
  }

  function renderTables(d) {
    const rates = obj(d.event_rates);
    for (const name of ["buy_per_sec", "sell_per_sec", "cancel_per_sec", "trade_per_sec"]) set(name, fixed(rates[name], 1));
    const stats = BELIEFS.map((b) => {
      const s = arr(d[`belief_stats_${b}`]);
      return `<tr><td>${BELIEF_NAMES[b]}</td><td class="num">${int(s[0])}</td><td class="num">${fixed(s[1], 2)}</td>
        <td class="num">${int(s[2])}</td><td class="num">${int(s[3])}</td></tr>`;
    }).join("");
    setHtml(beliefStatsBody, stats);
    const diff = numbers(d.convergence_diff);
    const fresh = arr(d.convergence_new_states);
    const convergence = BELIEFS.map((b, k) =>
      `<tr><td>${BELIEF_NAMES[b]}</td><td class="num">${fixed(diff[k], 4)}</td><td class="num">${int(fresh[k])}</td></tr>`).join("");
    setHtml(convergenceBody, convergence);
  }

  function renderWad(d) {
    const auto = d.wad_auto_enabled;
    set("wad_config", auto === true ? `automatic every ${int(d.wad_interval)} ticks` : auto === false ? "on request only" : DASH);
    const history = arr(d.wad_history).map(obj);
    const series = BELIEFS.map((b, k) => ({
      points: history.map((w) => [num(w.test_time), num(w[`${b}_wad`])]),
      colour: [colours.bid, colours.ask, colours.violet][k],
      dots: true,
      dotRadius: 2.5,
      width: 1.25,
    }));
    const newest = history[history.length - 1];
    draw(wadCanvas, `${history.length}:${newest ? newest.test_time : ""}`, () => lineChart(wadCanvas, {
      series,
      yInclude: [0],
      empty: "no WAD test yet",
    }));
    const latestBox = wadLatestBox;
    let summary = "";
    if (newest) {
      summary = `Latest at t ${int(newest.test_time)}: ` + BELIEFS.map((b) => {
        const passed = newest[`${b}_passed`];
        const mark = passed === true ? '<span class="passed">passed</span>' : passed === false ? '<span class="failed">failed</span>' : DASH;
        return `${BELIEF_NAMES[b]} ${fixed(newest[`${b}_wad`], 4)} ${mark} (${int(newest[`${b}_entries`])} entries)`;
      }).join(" · ");
    }
    setHtml(latestBox, summary);
    const practice = d.practice_validation;
    const box = practiceBox;
    let line;
    if (practice === null || practice === undefined) {
      line = "No practice validation yet.";
    } else {
      const p = obj(practice);
      line = `Practice validation at t ${int(p.test_time)}: ` + BELIEFS.map((b) =>
        `${BELIEF_NAMES[b]} MAD ${fixed(p[`${b}_mad`], 4)}, ${int(p[`${b}_within`])} of ${int(p[`${b}_tested`])} within`).join(" · ");
    }
    setText(box, line);
  }

  function render() {
    if (!latest || !dirty) return;
    dirty = false;
    const d = latest;
    renderHeader(d);
    renderPrices(d);
    renderPhase(d);
    renderWealth(d);
    renderBeliefs(d);
    renderGrid(d);
    renderTracked(d);
    renderEvents(d);
    renderTables(d);
    renderWad(d);
  }

  function resized() {
    dirty = true;
  }

  return { update, render, resized };
}
