'use strict';
// The campus dashboard: fetches the statistics API and draws tables and SVG
// charts. Data is inserted with textContent only, never as markup.

const API = '/dashboard/api/';
const TZ = -new Date().getTimezoneOffset();  // minutes east of UTC
const SVGNS = 'http://www.w3.org/2000/svg';
const GRADES = ['A+', 'A', 'B', 'C', 'D', 'F'];
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

const state = {
  range: localStorage.getItem('lumora.range') || '7d',
  sortKey: 'runs', sortDir: -1, filter: '',
  buildings: [], selected: null, ap: null,
  // The last answers: the campus view, the chosen building's, and the
  // verdicts (null while the service gives none).
  campus: null, building: null, diagnosis: null,
  unfolded: false,   // buildings without runs shown
  generated: [],     // generated_at of each answer of the last refresh
};
const REFRESH_MS = 60 * 1000;

// The verdicts' causes as the page names them, in the order the service
// ranks them.
const CAUSES = {
  coverage: 'Coverage', congestion: 'Congestion', bufferbloat: 'Bufferbloat', uplink: 'Building uplink',
  interference: 'Interference', old_adapters: 'Old adapters', healthy: 'Healthy',
  insufficient_data: 'Too few runs',
};
const causeLabel = (c) => (c ? CAUSES[c] || String(c) : '');
// Causes that need no fix at the access point.
const QUIET_CAUSES = ['healthy', 'insufficient_data'];
// Adapter standards older than 802.11ac.
const OLD_STANDARDS = ['802.11n', '802.11g', '802.11a', '802.11b', 'Wi-Fi 4'];

// ---- helpers -------------------------------------------------------------

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVGNS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

const fmt = (v, digits = 1) => (v === null || v === undefined ? '–' : Number(v).toFixed(digits));
const pct = (v) => (v === null || v === undefined ? '–' : Math.round(v * 100) + '%');
// A rise over the idle latency, signed; a signal strength in percent.
const rise = (v) => (v === null || v === undefined ? '–' : (v >= 0 ? '+' : '') + Number(v).toFixed(1));
const signal = (v) => (v === null || v === undefined ? '–' : Math.round(v) + '%');
// A signal in dBm, whole; where a row knows none, its percentage.
const dbm = (v, row) => (v === null || v === undefined ? signal(row.median_signal) : Math.round(v) + ' dBm');
// How a figure shows: by its unit (a width in whole MHz), or as the name it is.
// shown(value, row).
const shownAs = (m) => (m.text ? (v) => (v === null || v === undefined ? '–' : String(v))
  : m.unit === '%' ? (v) => signal(v) : m.unit === 'dBm' ? dbm : m.unit === 'MHz' ? (v) => fmt(v, 0) : (v) => fmt(v));
// Latency under load with its rise over idle, for a card.
const loaded = (v, up) => (v === null || v === undefined ? '–' : fmt(v) + ' (' + rise(up) + ')');
// Figure columns from the table of figures (members.js, written from the
// table of a run's members): the figures `where` shows but the scores (which
// come with their grade), each median, then its rise where `rises` and it has
// one, each shown as shownAs says.
// Columns whose key is not in `first` are shown only on demand ("More
// columns"), so that each table fits a 1280 px screen.
const figureColumns = (where, rises, first) => MEMBERS.filter((m) => (m.shown & where) && !m.score).flatMap((m) =>
  [{ key: m.figure, label: m.label, shown: shownAs(m) }].concat(
    rises && m.rise ? [{ key: m.rise, label: m.riseLabel, shown: rise }] : []))
  .map((c) => ({ ...c, extra: !first.includes(c.key) }));
const RISES = ['download_latency_increase', 'upload_latency_increase'];
const TABLE_FIGURES = figureColumns(SHOW.TABLE, true, ['median_download', 'median_latency', ...RISES]);
const AP_FIGURES = figureColumns(SHOW.AP, true, [...RISES, 'median_signal_dbm', 'band']);
const WORST_LOADED_FIGURES = figureColumns(SHOW.WORST_LOADED, true, [...RISES, 'median_signal_dbm']);
const numClass = (c) => 'num' + (c.extra ? ' extra' : '');
const figureCells = (columns, row) => columns.map((c) => el('td', { class: numClass(c) }, c.shown(row[c.key], row)));
const figureHeads = (columns, sortable) => columns.map((c) =>
  el('th', sortable ? { 'data-key': c.key, class: numClass(c) } : { class: numClass(c) }, c.label));
// Summary cards of the figures `where` shows, those before the share of poor
// runs (`late` false) or after it: a figure with a rise shows both.
const figureCards = (where, late, s) => MEMBERS.filter((m) => (m.shown & where) && m.cardLate === late).map((m) =>
  [m.card, m.rise ? loaded(s[m.figure], s[m.rise]) : (m.unit === '%' ? signal : fmt)(s[m.figure])]);
function when(ms) {
  if (ms === null || ms === undefined) return 'never';
  const d = new Date(ms);
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' }) + ' ' +
    d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}
const gradeClass = (g) => 'g-' + (g === 'A+' ? 'ap' : g.toLowerCase());
// Red (0) to green (100) through amber.
function scoreColor(s) {
  const t = Math.max(0, Math.min(1, (s - 30) / 60));
  const hue = Math.round(t * 125);
  return `hsl(${hue}, 65%, ${45 + 5 * (1 - t)}%)`;
}
// A score and its grade letter, as the service sends them.
function scoreCell(v, letter) {
  const td = el('td', { class: 'num' }, fmt(v));
  if (v !== null && v !== undefined && letter) td.classList.add(gradeClass(letter));
  return td;
}

function setStatus(text, error) {
  const s = document.getElementById('status');
  s.textContent = text;
  s.classList.toggle('error', !!error);
}

// A view's answer; with `optional`, null when the service has no such view
// (404), so that a panel it feeds is left out without a word.
async function getJSON(endpoint, params, optional) {
  const q = new URLSearchParams({ range: state.range, tz: String(TZ), ...params });
  const r = await fetch(API + endpoint + '?' + q.toString(), { credentials: 'same-origin' });
  if (r.status === 401) {
    location.href = '/dashboard/login';
    throw new Error('login needed');
  }
  if (optional && r.status === 404) return null;
  const body = await r.json();
  if (!r.ok) throw new Error(body.message || ('HTTP ' + r.status));
  if (typeof body.generated_at === 'number') state.generated.push(body.generated_at);
  return body;
}

// ---- links and clickable rows ----------------------------------------------

// The page's place: "#building=NAME", "#ap=BSSID", or both.
function hashOf(place) {
  const q = new URLSearchParams();
  if (place.ap) q.set('ap', place.ap);
  if (place.building) q.set('building', place.building);
  return '#' + q.toString();
}
// A table row that opens `place` when clicked (or chosen with Enter).
function linkRow(tr, place) {
  tr.classList.add('link');
  tr.tabIndex = 0;
  const go = () => { location.hash = hashOf(place); };
  tr.addEventListener('click', go);
  tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
  return tr;
}

// An access point's cell: its BSSID, after its name (and floor) where the
// campus's inventory names it.
function apCell(row) {
  if (!row.name) return el('td', {}, row.bssid);
  const where = row.floor !== null && row.floor !== undefined && row.floor !== '' ? ', floor ' + row.floor : '';
  return el('td', { title: row.bssid }, row.name + where + ' ', el('span', { class: 'muted' }, row.bssid));
}

// ---- reasons ---------------------------------------------------------------

// An access point's verdict from the answers at hand: the row's own `cause`,
// else the verdicts' list.
function causeOf(row) {
  if (row.cause) return row.cause;
  const d = state.diagnosis && state.diagnosis.access_points.find((a) => a.bssid === row.bssid);
  return d ? d.cause : null;
}
// The share of a building's runs from adapters older than 802.11ac (its
// three most common standards), or null.
function oldAdapterShare(buildingName) {
  const b = state.buildings.find((x) => x.name === buildingName);
  if (!b || !b.runs || !b.standards) return null;
  const old = b.standards.filter((s) => OLD_STANDARDS.includes(s.standard)).reduce((n, s) => n + s.runs, 0);
  return old / b.runs;
}
// Why an access point is in a worst list, in a few words: its verdict where
// there is one; else a weak signal, latency that rises under load, or a
// building whose runs come mostly from old adapters, from the figures the
// page has for it.
function reasonOf(row) {
  const cause = causeOf(row);
  if (cause) return causeLabel(cause);
  const loadedRow = (state.campus && state.campus.worst_loaded_access_points || []).find((a) => a.bssid === row.bssid);
  const f = { ...(loadedRow || {}), ...row };
  const parts = [];
  if (f.median_signal_dbm !== null && f.median_signal_dbm !== undefined) {
    if (f.median_signal_dbm < -72) parts.push('weak signal (' + Math.round(f.median_signal_dbm) + ' dBm)');
  } else if (f.median_signal !== null && f.median_signal !== undefined && f.median_signal < 40) {
    parts.push('weak signal (' + signal(f.median_signal) + ')');
  }
  const rises = RISES.map((k) => f[k]).filter((v) => v !== null && v !== undefined);
  if (rises.length && Math.max(...rises) >= 50) parts.push('latency ' + rise(Math.max(...rises)) + ' ms under load');
  const old = oldAdapterShare(f.location);
  if (old !== null && old >= 0.5) parts.push('old adapters (' + pct(old) + ' of the building\'s runs)');
  return parts.join('; ') || 'low score';
}

function cards(container, items) {
  container.replaceChildren(...items.map(([k, v]) =>
    el('div', { class: 'card' }, el('div', { class: 'v' }, v), el('div', { class: 'k' }, k))));
}

function empty(container, text) {
  container.replaceChildren(el('div', { class: 'empty' }, text || 'No runs in this time range'));
}

// ---- charts --------------------------------------------------------------

const W = 640, H = 240, M = { l: 40, r: 12, t: 12, b: 28 };

function frame(yMax, yTicks) {
  const root = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img' });
  const y = (v) => M.t + (H - M.t - M.b) * (1 - v / yMax);
  for (const t of yTicks) {
    root.append(svg('line', { x1: M.l, x2: W - M.r, y1: y(t), y2: y(t), stroke: '#e5e7eb' }));
    root.append(svg('text', { x: M.l - 6, y: y(t) + 4, 'text-anchor': 'end', 'font-size': 11, fill: '#6b7280' }, t));
  }
  return { root, y };
}

function xAxis(root, labels, x) {
  const every = Math.max(1, Math.ceil(labels.length / 8));
  labels.forEach((l, i) => {
    if (i % every) return;
    // The last label ends at the plot's edge instead of running past it.
    const anchor = i === labels.length - 1 && labels.length > 1 ? 'end' : 'middle';
    root.append(svg('text', { x: x(i), y: H - 8, 'text-anchor': anchor, 'font-size': 11, fill: '#6b7280' }, l));
  });
}

function niceMax(v) {
  if (v <= 5) return 5;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

function barChart(container, labels, values, opts = {}) {
  if (!values.length) return empty(container);
  const yMax = opts.yMax || niceMax(Math.max(...values));
  const { root, y } = frame(yMax, [0, yMax / 2, yMax]);
  const step = (W - M.l - M.r) / values.length;
  const x = (i) => M.l + step * (i + 0.5);
  values.forEach((v, i) => {
    const bw = Math.max(1, step * 0.7);
    const bar = svg('rect', { x: x(i) - bw / 2, y: y(v), width: bw, height: Math.max(0, y(0) - y(v)),
      fill: opts.colors ? opts.colors[i] : '#2457c5', class: 'bar' });
    bar.append(svg('title', {}, `${labels[i]}: ${v}`));
    root.append(bar);
  });
  xAxis(root, labels, x);
  container.replaceChildren(root);
}

// series: [{name, values, color, dash}], bands: [{lo, hi, color}]
function lineChart(container, labels, series, bands = []) {
  if (!labels.length) return empty(container);
  const { root, y } = frame(100, [0, 25, 50, 75, 100]);
  const step = labels.length > 1 ? (W - M.l - M.r) / (labels.length - 1) : 0;
  const x = (i) => (labels.length > 1 ? M.l + step * i : (W + M.l - M.r) / 2);
  for (const b of bands) {
    const top = b.hi.map((v, i) => `${x(i)},${y(v)}`);
    const bottom = b.lo.map((v, i) => `${x(i)},${y(v)}`).reverse();
    root.append(svg('polygon', { points: top.concat(bottom).join(' '), fill: b.color, class: 'band' }));
  }
  for (const s of series) {
    const pts = s.values.map((v, i) => (v === null ? null : `${x(i)},${y(v)}`)).filter(Boolean);
    if (pts.length > 1)
      root.append(svg('polyline', { points: pts.join(' '), fill: 'none', stroke: s.color, 'stroke-width': 2,
        'stroke-dasharray': s.dash || 'none', class: 'series' }));
    s.values.forEach((v, i) => {
      if (v === null) return;
      const dot = svg('circle', { cx: x(i), cy: y(v), r: 2.5, fill: s.color });
      dot.append(svg('title', {}, `${labels[i]} ${s.name}: ${fmt(v)}`));
      root.append(dot);
    });
  }
  xAxis(root, labels, x);
  let lx = M.l + 8;
  for (const s of series) {
    root.append(svg('rect', { x: lx, y: M.t + 2, width: 12, height: 3, fill: s.color }));
    root.append(svg('text', { x: lx + 16, y: M.t + 7, 'font-size': 11, fill: '#1c2330' }, s.name));
    lx += 30 + s.name.length * 6.5;
  }
  container.replaceChildren(root);
}

function heatmap(container, cells) {
  if (!cells.length) return empty(container);
  const cw = 24, ch = 26, left = 40, top = 18;
  const root = svg('svg', { viewBox: `0 0 ${left + 24 * cw + 8} ${top + 7 * ch + 8}`, role: 'img' });
  for (let h = 0; h < 24; h += 3)
    root.append(svg('text', { x: left + h * cw + cw / 2, y: 12, 'text-anchor': 'middle', 'font-size': 11, fill: '#6b7280' }, String(h).padStart(2, '0')));
  DAYS.forEach((d, i) =>
    root.append(svg('text', { x: left - 6, y: top + i * ch + ch / 2 + 4, 'text-anchor': 'end', 'font-size': 11, fill: '#6b7280' }, d)));
  for (let dw = 0; dw < 7; dw++)
    for (let h = 0; h < 24; h++)
      root.append(svg('rect', { x: left + h * cw + 1, y: top + dw * ch + 1, width: cw - 2, height: ch - 2, fill: '#f0f1f4' }));
  for (const c of cells) {
    const r = svg('rect', { x: left + c.hour * cw + 1, y: top + c.dow * ch + 1, width: cw - 2, height: ch - 2,
      fill: scoreColor(c.median), class: 'cell' });
    r.append(svg('title', {}, `${DAYS[c.dow]} ${String(c.hour).padStart(2, '0')}:00 — median ${fmt(c.median)} over ${c.runs} runs`));
    root.append(r);
  }
  container.replaceChildren(root);
}

// ---- campus --------------------------------------------------------------

async function loadCampus() {
  const c = await getJSON('campus');
  const s = c.summary;
  cards(document.getElementById('campus-cards'), [
    ['runs', s.runs],
    ['median score', fmt(s.median_score)],
    ['median relative to adapter', fmt(s.median_adjusted)],
    ...figureCards(SHOW.CAMPUS_CARD, false, s),
    ['runs graded D or F', pct(s.poor_share)],
    ['D or F relative to adapter', pct(s.poor_share_adjusted)],
    ...figureCards(SHOW.CAMPUS_CARD, true, s),
  ]);
  const days = c.daily.map((d) => d.day.slice(5));
  barChart(document.getElementById('chart-runs'), days, c.daily.map((d) => d.runs));
  lineChart(document.getElementById('chart-relative'), days, [
    { name: 'absolute', values: c.daily.map((d) => d.median_score), color: '#2457c5' },
    { name: 'relative', values: c.daily.map((d) => d.median_adjusted), color: '#d2561d', dash: '5 3' },
  ]);
  document.querySelector('#standards tbody').replaceChildren(...c.standards.map((r) => el('tr', {},
    el('td', {}, r.standard), el('td', { class: 'num' }, r.runs), scoreCell(r.median_score, r.median_score_grade),
    scoreCell(r.median_adjusted, r.median_adjusted_grade), el('td', { class: 'num' }, pct(r.poor_share)),
    el('td', { class: 'num' }, pct(r.poor_share_adjusted)))));
  state.campus = c;
  renderWorst();
}

// The campus's worst lists, each row opening its access point.
function renderWorst() {
  const c = state.campus;
  if (!c) return;
  document.querySelector('#worst tbody').replaceChildren(...c.worst_access_points.map((r) => linkRow(el('tr', {},
    apCell(r), el('td', {}, r.location), el('td', { class: 'num' }, r.runs),
    scoreCell(r.median_score, r.median_score_grade), el('td', { class: 'reason' }, reasonOf(r)),
    el('td', { class: 'extra' }, r.registry_building || 'not confirmed')), { ap: r.bssid, building: r.location })));
  const loadedRows = c.worst_loaded_access_points || [];
  document.querySelector('#worst-loaded tbody').replaceChildren(...loadedRows.map((r) => linkRow(el('tr', {},
    apCell(r), el('td', {}, r.location), el('td', { class: 'num' }, r.runs),
    ...figureCells(WORST_LOADED_FIGURES, r), el('td', { class: 'reason' }, reasonOf(r)),
    el('td', { class: 'extra' }, r.registry_building || 'not confirmed')), { ap: r.bssid, building: r.location })));
}

// ---- what to fix -------------------------------------------------------------

// The verdicts, in the order to fix them; the panel stays hidden while the
// service gives none.
async function loadDiagnosis() {
  state.diagnosis = await getJSON('diagnosis', {}, true);
  renderDiagnosis();
}

function renderDiagnosis() {
  const d = state.diagnosis;
  document.getElementById('fix').hidden = !d;
  updateCsvLinks();
  if (!d) return;
  const select = document.getElementById('fix-cause');
  const chosen = select.value || 'needs_fix';
  const counts = {};
  for (const a of d.access_points) counts[a.cause] = (counts[a.cause] || 0) + 1;
  const needing = d.access_points.filter((a) => !QUIET_CAUSES.includes(a.cause)).length;
  const known = Object.keys(CAUSES).filter((k) => counts[k]).concat(Object.keys(counts).filter((k) => !CAUSES[k]));
  select.replaceChildren(el('option', { value: 'needs_fix' }, `Needing a fix (${needing})`),
    el('option', { value: 'all' }, `All (${d.access_points.length})`),
    ...known.map((k) => el('option', { value: k }, `${causeLabel(k)} (${counts[k]})`)));
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : 'needs_fix';
  const rows = d.access_points.filter((a) => select.value === 'all' ||
    (select.value === 'needs_fix' ? !QUIET_CAUSES.includes(a.cause) : a.cause === select.value));
  document.querySelector('#fix-table tbody').replaceChildren(...rows.map((a) => linkRow(el('tr', { 'data-cause': a.cause },
    apCell(a), el('td', {}, a.building || '–'), el('td', { class: 'cause' }, causeLabel(a.cause)),
    el('td', { class: 'wrap' }, a.evidence || ''), el('td', { class: 'wrap' }, a.fix || ''),
    el('td', { class: 'num' }, a.runs), el('td', { class: 'num extra' }, a.clients),
    el('td', { class: 'extra' }, (a.worst_hours || []).map((h) => String(h).padStart(2, '0') + ':00').join(', '))),
  { building: a.building, ap: a.bssid })));
}

// ---- building table ------------------------------------------------------

function sortValue(b, key) {
  if (key === 'standards') return b.standards.length ? b.standards[0].standard : null;
  return b[key];
}

function renderBuildings() {
  const f = state.filter.trim().toLowerCase();
  const rows = state.buildings.filter((b) => !f || b.name.toLowerCase().includes(f));
  const k = state.sortKey, dir = state.sortDir;
  rows.sort((a, b) => {
    const va = sortValue(a, k), vb = sortValue(b, k);
    if (va === null || va === undefined) return vb === null || vb === undefined ? a.name.localeCompare(b.name) : 1;
    if (vb === null || vb === undefined) return -1;
    const c = typeof va === 'string' ? va.localeCompare(vb) : va - vb;
    return c ? c * dir : a.name.localeCompare(b.name);
  });
  document.querySelectorAll('#building-table th').forEach((th) => {
    th.classList.toggle('asc', th.dataset.key === k && dir > 0);
    th.classList.toggle('desc', th.dataset.key === k && dir < 0);
  });
  const row = (b) => {
    const p10 = scoreCell(b.p10_score, b.p10_score_grade);
    p10.classList.add('extra');
    const tr = el('tr', { 'data-name': b.name, class: b.runs ? '' : 'norun' },
      el('td', {}, b.name),
      el('td', { class: 'num' }, b.runs || 'no runs'),
      scoreCell(b.median_score, b.median_score_grade), p10,
      ...figureCells(TABLE_FIGURES, b),
      el('td', { class: 'num' }, pct(b.poor_share)),
      el('td', { class: 'extra' }, b.standards.map((s) => `${s.standard} (${s.runs})`).join(', ')),
      el('td', { class: 'extra' }, when(b.last_run)));
    if (b.name === state.selected) tr.classList.add('selected');
    return linkRow(tr, { building: b.name });
  };
  // Buildings without runs are folded behind one line, below the others.
  const withRuns = rows.filter((b) => b.runs), without = rows.filter((b) => !b.runs);
  const fold = [];
  if (without.length) {
    const columns = document.querySelectorAll('#building-table thead th').length;
    const toggle = el('button', { type: 'button', class: 'link' }, state.unfolded ? 'Hide' : 'Show');
    toggle.addEventListener('click', () => { state.unfolded = !state.unfolded; renderBuildings(); });
    fold.push(el('tr', { class: 'fold' }, el('td', { colspan: String(columns) },
      `${without.length} ${without.length === 1 ? 'building' : 'buildings'} without runs in this time range `, toggle)));
  }
  document.querySelector('#building-table tbody').replaceChildren(...withRuns.map(row), ...fold,
    ...(state.unfolded ? without.map(row) : []));
}

async function loadBuildings() {
  const r = await getJSON('buildings');
  state.buildings = r.buildings;
  renderBuildings();
}

// ---- one building --------------------------------------------------------

async function loadBuilding() {
  const name = state.selected;
  document.getElementById('building').hidden = !name;
  if (!name) return;
  const b = await getJSON('building', { name });
  if (name !== state.selected) return;  // another was chosen meanwhile
  state.building = b;
  document.getElementById('building-name').textContent = name;
  const s = b.summary;
  const verdict = state.diagnosis && (state.diagnosis.buildings || []).find((x) => x.name === name);
  cards(document.getElementById('building-cards'), [
    ['runs', s.runs],
    ['median score', fmt(s.median_score)],
    ['10th percentile', fmt(s.p10_score)],
    ...figureCards(SHOW.BUILDING_CARD, false, s),
    ['runs graded D or F', pct(s.poor_share)],
    ...figureCards(SHOW.BUILDING_CARD, true, s),
    ...(verdict ? [['building verdict', causeLabel(verdict.cause)]] : []),
  ]);
  const days = b.daily.map((d) => d.day.slice(5));
  lineChart(document.getElementById('chart-daily'), days,
    [{ name: 'median', values: b.daily.map((d) => d.median), color: '#2457c5' }],
    [{ lo: b.daily.map((d) => d.p10), hi: b.daily.map((d) => d.p90), color: 'rgba(36,87,197,0.12)' },
     { lo: b.daily.map((d) => d.p25), hi: b.daily.map((d) => d.p75), color: 'rgba(36,87,197,0.22)' }]);
  heatmap(document.getElementById('chart-heatmap'), b.heatmap);
  const counts = GRADES.map((g) => b.grades[g]);
  if (counts.some((n) => n > 0))
    barChart(document.getElementById('chart-grades'), GRADES, counts,
      { colors: ['#0b7a35', '#2e9e4f', '#7a9a0b', '#b7791f', '#d2561d', '#b42318'] });
  else empty(document.getElementById('chart-grades'));
  renderAps();
}

// The building's access points, each row opening its detail; the verdict
// column is the row's `cause` (or the verdicts' list).
function renderAps() {
  const b = state.building;
  if (!b) return;
  document.querySelector('#aps tbody').replaceChildren(...b.access_points.map((a) => {
    const tr = linkRow(el('tr', { 'data-bssid': a.bssid },
      apCell(a), el('td', { class: 'num' }, a.runs), scoreCell(a.median_score, a.median_score_grade),
      ...figureCells(AP_FIGURES, a),
      el('td', { class: 'extra' }, a.registry_building ? 'confirmed: ' + a.registry_building : 'not confirmed'),
      el('td', { class: 'extra' }, a.votes.map((v) => `${v.building}: ${v.votes}`).join(', ') || '–'),
      el('td', { class: 'cause' }, causeLabel(causeOf(a)) || '–')), { ap: a.bssid, building: state.selected });
    if (a.bssid === state.ap) tr.classList.add('selected');
    return tr;
  }));
}

// ---- one access point --------------------------------------------------------

// Where an access point was seen: its building from the answers at hand.
function buildingOfAp(bssid) {
  const c = state.campus;
  const rows = (c ? c.worst_access_points.concat(c.worst_loaded_access_points || []) : [])
    .map((r) => ({ bssid: r.bssid, building: r.location }))
    .concat(state.diagnosis ? state.diagnosis.access_points : []);
  const found = rows.find((r) => r.bssid === bssid && r.building);
  return found ? found.building : null;
}

// One access point: its figures from its building's table, its verdict
// with evidence and fix, and its hour-of-day profile where the service
// gives one.
async function loadAp() {
  const bssid = state.ap;
  document.getElementById('ap').hidden = !bssid;
  if (!bssid) return;
  document.getElementById('ap-name').textContent = bssid;
  const named = state.building && state.building.access_points.find((a) => a.bssid === bssid && a.name);
  if (named) document.getElementById('ap-name').textContent = named.name + ' (' + bssid + ')';
  const where = document.getElementById('ap-building');
  where.replaceChildren(...(state.selected ? ['in ', el('a', { href: hashOf({ building: state.selected }) }, state.selected)] : []));
  const row = (state.building && state.building.access_points.find((a) => a.bssid === bssid)) ||
    (state.campus && state.campus.worst_access_points.concat(state.campus.worst_loaded_access_points || [])
      .find((a) => a.bssid === bssid)) || {};
  const verdict = state.diagnosis && state.diagnosis.access_points.find((a) => a.bssid === bssid);
  const cause = causeOf({ ...row, bssid });
  cards(document.getElementById('ap-cards'), [
    ['runs', row.runs === undefined ? '–' : row.runs],
    ['median score', fmt(row.median_score)],
    ['signal', dbm(row.median_signal_dbm, row)],
    ['band', row.band || '–'],
    ['latency rise downloading (ms)', rise(row.download_latency_increase)],
    ['latency rise uploading (ms)', rise(row.upload_latency_increase)],
    ...(cause ? [['verdict', causeLabel(cause)]] : []),
  ]);
  document.getElementById('ap-evidence').replaceChildren(...(verdict ? [
    el('strong', {}, causeLabel(verdict.cause) + ': '), verdict.evidence || '', ' ',
    el('span', { class: 'fix' }, verdict.fix ? 'Fix: ' + verdict.fix : '')] : []));
  const p = await getJSON('access_point', { bssid }, true);
  if (bssid !== state.ap) return;
  document.getElementById('ap-profile').hidden = !p;
  if (!p) return;
  const hours = Array.from({ length: 24 }, (_, h) => (p.hours || []).find((x) => x.hour === h) || { hour: h, runs: 0 });
  const labels = hours.map((h) => String(h.hour).padStart(2, '0'));
  const worst = verdict ? verdict.worst_hours || [] : [];
  barChart(document.getElementById('chart-ap-rise'), labels, hours.map((h) => h.median_rise || 0),
    { colors: hours.map((h) => (worst.includes(h.hour) ? '#b42318' : '#2457c5')) });
  barChart(document.getElementById('chart-ap-score'), labels, hours.map((h) => h.median_score || 0),
    { yMax: 100, colors: hours.map((h) => (h.median_score === null || h.median_score === undefined ? '#d9dde3' : scoreColor(h.median_score))) });
}

// Opens what the address names (#building=NAME, #ap=BSSID): a link shared
// in a ticket opens the same view.
async function applyHash(scroll) {
  const q = new URLSearchParams(location.hash.slice(1));
  const ap = q.get('ap') || null;
  const building = q.get('building') || (ap ? buildingOfAp(ap) : null);
  const changed = building !== state.selected;
  state.selected = building;
  state.ap = ap;
  if (changed) state.building = null;
  renderBuildings();
  updateCsvLinks();
  try {
    if (changed || !state.building) await loadBuilding();
    else renderAps();
    await loadAp();
    const target = document.getElementById(ap ? 'ap' : 'building');
    if (scroll && (ap || building)) target.scrollIntoView({ behavior: 'instant', block: 'start' });
  } catch (e) {
    setStatus('Could not load ' + (building || ap) + ': ' + e.message, true);
  }
}

// ---- CSV links -------------------------------------------------------------

// Each table's CSV link asks for what the table shows: the range, the
// viewer's time zone, the chosen building, the search box's text.
function updateCsvLinks() {
  document.querySelectorAll('a.csv').forEach((a) => {
    const q = new URLSearchParams({ range: state.range, tz: String(TZ), table: a.dataset.table });
    if (!a.dataset.table) q.delete('table');
    if (a.dataset.view === 'diagnosis' && !state.diagnosis) return a.removeAttribute('href');
    if (a.dataset.view === 'building') {
      if (!state.selected) return a.removeAttribute('href');
      q.set('name', state.selected);
    }
    if (a.dataset.view === 'buildings' && state.filter.trim()) q.set('search', state.filter.trim());
    a.href = API + a.dataset.view + '.csv?' + q.toString();
  });
}

// ---- page ----------------------------------------------------------------

// Loads every view; `quiet` (the minute's refresh) keeps the status line
// until the answers are in. "Updated" is when the service computed the
// oldest of them (its generated_at), not the browser's clock.
async function refresh(quiet) {
  document.querySelectorAll('#ranges button').forEach((b) =>
    b.classList.toggle('active', b.dataset.range === state.range));
  if (!quiet) setStatus('Loading…');
  updateCsvLinks();
  state.generated = [];
  try {
    await Promise.all([loadCampus(), loadBuildings(), loadBuilding(), loadDiagnosis()]);
    renderWorst();
    renderAps();
    await loadAp();
    const at = state.generated.length ? Math.min(...state.generated) : null;
    setStatus(at === null ? 'Updated' : 'Updated ' + new Date(at).toLocaleTimeString());
  } catch (e) {
    setStatus('Could not load the statistics: ' + e.message, true);
  }
}

document.querySelectorAll('#ranges button').forEach((b) => b.addEventListener('click', () => {
  state.range = b.dataset.range;
  localStorage.setItem('lumora.range', state.range);
  refresh();
}));
document.querySelector('#building-table th[data-key="p10_score"]').after(...figureHeads(TABLE_FIGURES, true));
// After the access points' median score, and after the campus list's runs.
document.querySelector('#aps th:nth-child(3)').after(...figureHeads(AP_FIGURES, false));
document.querySelectorAll('#worst-loaded thead th').forEach((th, i) => { if (i >= 3 && i <= 7) th.remove(); });
document.querySelector('#worst-loaded th:nth-child(3)').after(...figureHeads(WORST_LOADED_FIGURES, false));
// "More columns": a table shows its other columns on demand.
document.querySelectorAll('button[data-more]').forEach((b) => b.addEventListener('click', () => {
  const t = document.getElementById(b.dataset.more);
  t.classList.toggle('all-columns');
  b.textContent = t.classList.contains('all-columns') ? 'Fewer columns' : 'More columns';
}));
document.getElementById('fix-cause').addEventListener('change', renderDiagnosis);
window.addEventListener('hashchange', () => applyHash(true));
document.querySelectorAll('#building-table th').forEach((th) => th.addEventListener('click', () => {
  const k = th.dataset.key;
  if (state.sortKey === k) state.sortDir = -state.sortDir;
  else { state.sortKey = k; state.sortDir = k === 'name' || k === 'standards' ? 1 : -1; }
  renderBuildings();
}));
document.getElementById('search').addEventListener('input', (e) => {
  state.filter = e.target.value;
  renderBuildings();
  updateCsvLinks();
});
// A shared link names its building (and access point) before anything loads.
{
  const q = new URLSearchParams(location.hash.slice(1));
  state.selected = q.get('building') || null;
  state.ap = q.get('ap') || null;
}
refresh().then(() => applyHash(true));
setInterval(() => refresh(true), REFRESH_MS);
// Who is signed in: the name the campus's sign-in gave through the proxy
// (nothing is shown after a password login, which everyone shares).
getJSON('me', {}).then((me) => {
  if (me.user) document.getElementById('user').textContent = 'Signed in as ' + me.user;
}).catch(() => {});
