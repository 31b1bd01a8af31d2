'use strict';

// What the page shows comes from the host: the units and their summaries
// (/api/devices), and for the unit shown its device profile (English names,
// units, precision), its values, its alarms and their history, its trend.
// Every time is the host's, on a 24-hour clock in the host's time zone.

const REFRESH_MS = 2000;
const TREND_REFRESH_MS = 30000;
const HISTORY_REFRESH_MS = 10000;
const DEFAULT_TREND_ID = 'return_air_temperature';
const STATE_WORDS = {online: 'online', offline: 'offline', waiting: 'no answer yet'};
const POWER_WORDS = {on: 'on', off: 'off', invalid: 'invalid'};
const GAP_INTERVALS = 3;  // a trend line stops across a gap longer than this many intervals
// Tick steps in seconds: whole minutes and hours, tens of seconds only for a
// range shorter than two minutes.
const TICK_STEPS = [10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                    86400];

const site = {commands: false, history: false, utc_offset_s: 0, time_zone: ''};
const profiles = {};  // by device type
let units = [];
let chosen = null;  // data id of the unit shown
let trendChart = null;
let refreshing = false;
let trendAsked = 0;  // the newest trend request; older answers are dropped

function $(id) {
  return document.getElementById(id);
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = text;
  if (className) node.className = className;
  return node;
}

async function getJson(path, options) {
  const response = await fetch(path, Object.assign({cache: 'no-store'}, options || {}));
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = {error: 'the answer is not JSON'};
  }
  return {status: response.status, body};
}

function say(text, problem) {
  const status = $('status');
  status.textContent = text;
  status.className = problem ? 'problem' : '';
}

// Seconds since 1970 as the host's clock shows them.
function hostClock(seconds, withDate) {
  const d = new Date((seconds + site.utc_offset_s) * 1000);
  const two = (n) => String(n).padStart(2, '0');
  const time = two(d.getUTCHours()) + ':' + two(d.getUTCMinutes());
  if (!withDate) return time;
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
      time;
}

function hostClockSeconds(seconds) {
  const d = new Date((seconds + site.utc_offset_s) * 1000);
  return hostClock(seconds, false) + ':' + String(d.getUTCSeconds()).padStart(2, '0');
}

function duration(seconds) {
  if (seconds === undefined || seconds === null) return '';
  const s = Math.round(seconds);
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
}

function profileRow(profile, id) {
  return profile ? profile.values.find((row) => row.id === id) : undefined;
}

function formatted(value, row) {
  if (typeof value !== 'number') return value === undefined || value === null ? '–' : String(value);
  const decimals = row && Number.isInteger(row.decimals) ? row.decimals : undefined;
  return decimals === undefined ? String(value) : value.toFixed(decimals);
}

function withUnit(value, row) {
  const text = formatted(value, row);
  return row && row.unit && text !== '–' ? text + ' ' + row.unit : text;
}

function stale(unit) {
  return unit.state !== 'online';
}

function staleText(unit) {
  if (unit.state === 'waiting' || !unit.last_round) return 'no round completed yet';
  return 'stale: last round ' + unit.last_round;
}

// The site summary: one card per unit, the overview on its own.
function showSummary() {
  const list = $('unit-list');
  list.replaceChildren(...units.map((unit) => {
    const item = element('li');
    item.dataset.id = unit.data_id;
    if (unit.data_id === chosen) item.classList.add('chosen');
    if (unit.active_alarms > 0) item.classList.add('alarming');
    if (stale(unit)) item.classList.add('stale');
    const button = element('button', undefined, 'unit');
    button.type = 'button';
    button.append(element('span', unit.label, 'label'), ' ',
                  element('span', STATE_WORDS[unit.state] || unit.state,
                          'state state-' + unit.state));
    const summary = unit.summary || {};
    const profile = profiles[unit.type];
    const line = (text, className) => button.append(element('span', text, 'line ' + (className || '')));
    if (stale(unit)) line(staleText(unit), 'stale');
    if (summary.power) line('Power ' + (POWER_WORDS[summary.power] || summary.power), 'power');
    const pair = (actualId, setpointId, actual, setpoint) => {
      const row = profileRow(profile, actualId);
      if (actual === undefined && setpoint === undefined) return;
      line((row ? row.name : actualId) + ' ' + withUnit(actual, row) + ' (set ' +
           withUnit(setpoint, profileRow(profile, setpointId) || row) + ')',
           actualId === 'return_air_temperature' ? 'temperature' : 'humidity');
    };
    pair('return_air_temperature', 'return_air_temperature_setpoint', summary.temperature,
         summary.temperature_setpoint);
    pair('return_air_humidity', 'return_air_humidity_setpoint', summary.humidity,
         summary.humidity_setpoint);
    if (unit.alarms_known === false) {
      line('alarms unknown while offline', 'alarms stale');
    } else {
      const count = unit.active_alarms || 0;
      const open = unit.unacknowledged_alarms || 0;
      line(count === 0 ? 'no active alarm'
                       : count + ' active alarm' + (count > 1 ? 's' : '') +
                             (open > 0 ? ', ' + open + ' unacknowledged' : ''),
           'alarms' + (count > 0 ? ' alarm-count' : ''));
    }
    button.addEventListener('click', () => choose(unit.data_id));
    item.append(button);
    return item;
  }));
}

function showUnitLine(unit) {
  $('device-title').textContent = unit.label;
  const c = unit.counters;
  let line = unit.type + ' on ' + unit.link + ', slave ' + unit.slave + '; ' +
      (STATE_WORDS[unit.state] || unit.state) + (unit.reason ? ' (' + unit.reason + ')' : '') +
      '; rounds ' + c.rounds_completed + ' completed, ' + c.rounds_abandoned + ' abandoned';
  if (unit.last_round) line += '; last complete round ' + unit.last_round;
  $('device-line').textContent = line;
  const note = $('stale-note');
  note.hidden = !stale(unit);
  note.textContent = stale(unit)
      ? 'The unit is ' + (STATE_WORDS[unit.state] || unit.state) + ': what is shown is ' +
            staleText(unit) + '.'
      : '';
  $('detail').classList.toggle('is-stale', stale(unit));
  const canCommand = site.commands && unit.state === 'online';
  $('command-form').hidden = !canCommand;
  $('commands-off').hidden = site.commands;
  $('commands-wait').hidden = !site.commands || canCommand;
}

function showControls(unit, profile) {
  const summary = unit.summary || {};
  const power = $('power-row').querySelector('.value');
  power.textContent = summary.power ? (POWER_WORDS[summary.power] || summary.power) : '–';
  const fill = (rowId, actualId, setpointId, actual, setpoint) => {
    const row = $(rowId);
    const actualRow = profileRow(profile, actualId);
    if (actualRow) row.querySelector('th').textContent = actualRow.name;
    row.querySelector('.actual').textContent = withUnit(actual, actualRow);
    row.querySelector('.setpoint').textContent =
        withUnit(setpoint, profileRow(profile, setpointId) || actualRow);
  };
  fill('temperature-row', 'return_air_temperature', 'return_air_temperature_setpoint',
       summary.temperature, summary.temperature_setpoint);
  fill('humidity-row', 'return_air_humidity', 'return_air_humidity_setpoint', summary.humidity,
       summary.humidity_setpoint);
}

function showValues(unit, profile, result) {
  const body = $('values-table').tBodies[0];
  if (result.status !== 200) {
    $('values-time').textContent = result.body.error || ('HTTP ' + result.status);
    body.replaceChildren();
    $('inputs').replaceChildren();
    return;
  }
  const values = result.body.values;
  $('values-time').textContent =
      (stale(unit) ? 'Stale: round of ' : 'Round of ') + result.body.time;
  // Power heads the unit's page, beside the setpoints.
  const rows = profile ? profile.values.filter((row) => row.key in values && row.id !== 'power') : [];
  const known = new Set(profile ? profile.values.map((row) => row.key) : []);
  // Numbers the profile does not know still show, untranslated.
  for (const [key, value] of Object.entries(values)) {
    if (typeof value === 'number' && !known.has(key)) rows.push({key, id: '', name: key});
  }
  body.replaceChildren(...rows.map((row) => {
    const tr = element('tr');
    tr.dataset.key = row.key;
    tr.dataset.id = row.id;
    const name = element('td');
    name.append(element('span', row.name, 'english'));
    if (row.name !== row.key) name.append(element('span', row.key, 'chinese'));
    tr.append(name, element('td', formatted(values[row.key], row), 'number value'),
              element('td', row.unit || ''));
    return tr;
  }));
  const alarmNames = {};
  for (const alarm of (profile && profile.alarms) || []) alarmNames[alarm.key] = alarm;
  const inputs = Object.entries(values).filter(([, value]) => typeof value === 'boolean');
  inputs.sort((a, b) => Number(b[1]) - Number(a[1]));  // active ones first
  $('inputs').replaceChildren(...inputs.map(([key, active]) => {
    const alarm = alarmNames[key];
    const item = element('li', (alarm ? alarm.name : key) + (active ? ': alarm' : ''),
                         active ? 'active' : '');
    if (alarm) item.title = key;
    item.dataset.key = key;
    if (alarm) item.dataset.id = alarm.id;
    return item;
  }));
  fillTrendKeys(profile, values);
}

function showAlarms(unit, profile, result) {
  const table = $('alarm-table');
  const note = $('alarms-note');
  if (result.status !== 200) {
    note.textContent = result.body.error || ('HTTP ' + result.status);
    table.hidden = true;
    return;
  }
  const alarms = result.body.alarms;
  const canAck = site.commands && unit.state === 'online';
  table.tBodies[0].replaceChildren(...alarms.map((alarm) => {
    const row = element('tr', undefined, alarm.acknowledged_at ? 'acknowledged' : '');
    row.dataset.code = alarm.code;
    row.dataset.name = alarm.name;
    if (alarm.id) row.dataset.id = alarm.id;
    const name = element('td');
    name.append(element('span', alarm.english || alarm.name, 'english'));
    if (alarm.english && alarm.english !== alarm.name) {
      name.append(element('span', alarm.name, 'chinese'));
    }
    // The unit's category in Chinese, the profile's in English.
    const known = profile && alarm.id ? profile.alarms.find((a) => a.id === alarm.id) : undefined;
    const category = element('td');
    category.append(element('span', known ? known.category : alarm.category, 'english'));
    if (known && known.category !== alarm.category) {
      category.append(element('span', alarm.category, 'chinese'));
    }
    const ack = element('td', undefined, 'ack');
    if (alarm.acknowledged_at) {
      ack.textContent = alarm.acknowledged_at + ' by ' + alarm.acknowledged_by;
    } else if (canAck) {
      const button = element('button', 'Acknowledge', 'ack-button');
      button.type = 'button';
      button.addEventListener('click', () => acknowledge(alarm.code));
      ack.append(button);
    } else {
      ack.textContent = 'no';
    }
    row.append(name, category, element('td', alarm.begin, 'since'), ack);
    return row;
  }));
  table.hidden = alarms.length === 0;
  if (result.body.known === false) {
    note.textContent = 'Unknown while the unit is offline' +
        (alarms.length > 0 ? '; active as of ' + (result.body.as_of || unit.last_round) + ':' : '.');
  } else {
    note.textContent = alarms.length === 0 ? 'None.' : '';
  }
}

async function showAlarmHistory() {
  if (chosen === null) return;
  const id = chosen;
  const info = $('alarm-history-info');
  if (!site.history) {
    info.textContent = 'This site keeps no history.';
    return;
  }
  const result = await getJson('/api/devices/' + id + '/alarms/history');
  if (id !== chosen) return;
  const body = $('alarm-history-table').tBodies[0];
  if (result.status !== 200) {
    info.textContent = result.body.error || ('HTTP ' + result.status);
    body.replaceChildren();
    return;
  }
  const events = result.body.events.slice().reverse();  // newest first
  info.textContent = events.length === 0
      ? 'No alarm events from ' + result.body.from + ' to ' + result.body.to + '.'
      : events.length + ' events from ' + result.body.from + ' to ' + result.body.to + '.';
  body.replaceChildren(...events.map((event) => {
    const row = element('tr', undefined, 'event-' + event.event);
    row.dataset.code = event.code;
    row.dataset.name = event.name;
    row.dataset.event = event.event;
    const name = element('td');
    name.append(element('span', event.english || event.name, 'english'));
    if (event.english && event.english !== event.name) {
      name.append(element('span', event.name, 'chinese'));
    }
    const what = event.event === 'ack' ? 'acknowledged by ' + event.by : event.event;
    row.append(element('td', event.time), element('td', what), name,
               element('td', duration(event.duration_s)));
    return row;
  }));
}

function fillTrendKeys(profile, values) {
  const select = $('trend-key');
  if (select.options.length > 0 || !profile) return;
  for (const row of profile.values) {
    if (typeof values[row.key] !== 'number') continue;
    const option = element('option', row.name + (row.unit ? ' (' + row.unit + ')' : ''));
    option.value = row.key;
    option.dataset.id = row.id;
    if (row.id === DEFAULT_TREND_ID) option.selected = true;
    select.append(option);
  }
  if (site.history) showTrend();
}

async function profileOf(unit) {
  if (!(unit.type in profiles)) {
    const result = await getJson('/api/devices/' + unit.data_id + '/profile');
    profiles[unit.type] = result.status === 200 ? result.body : null;
  }
  return profiles[unit.type];
}

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    const answer = await getJson('/api/devices');
    if (answer.status !== 200) {
      say('The host answers ' + answer.status + ': ' + answer.body.error, true);
      return;
    }
    units = answer.body.devices;
    for (const unit of units) await profileOf(unit);
    if (chosen === null && units.length > 0) chosen = units[0].data_id;
    showSummary();
    const unit = units.find((u) => u.data_id === chosen);
    if (unit) {
      $('detail').hidden = false;
      showUnitLine(unit);
      const profile = profiles[unit.type];
      const id = chosen;
      const [values, alarms] = await Promise.all(
          [getJson('/api/devices/' + id + '/values'), getJson('/api/devices/' + id + '/alarms')]);
      if (id === chosen) {
        showValues(unit, profile, values);
        showControls(unit, profile);
        showAlarms(unit, profile, alarms);
      }
    }
    say('Updated ' + hostClockSeconds(answer.body.now_s || Date.now() / 1000), false);
  } catch (e) {
    say('The host does not answer (' + e.message + ')', true);
  } finally {
    refreshing = false;
  }
}

function choose(id) {
  if (chosen === id) return;
  chosen = id;
  $('trend-info').textContent = '';
  $('command-result').textContent = '';
  $('trend-key').replaceChildren();  // the next values fill it and redraw the trend
  if (trendChart) {
    trendChart.data.datasets[0].data = [];
    trendChart.update();
  }
  refresh();
  showAlarmHistory();
}

// The axis of a trend: from and to widened to whole steps of the host's
// clock, a step that gives at most eight ticks, and a tick at each step.
function axisFor(from, to) {
  const span = Math.max(1, to - from);
  const step = TICK_STEPS.find((s) => span / s <= 8 && (span < 120 || s >= 60)) ||
      86400 * Math.ceil(span / 86400 / 8);
  const offset = site.utc_offset_s;
  const min = Math.floor((from + offset) / step) * step - offset;
  const max = Math.max(min + step, Math.ceil((to + offset) / step) * step - offset);
  const ticks = [];
  for (let t = min; t <= max; t += step) ticks.push({value: t});
  return {min, max, step, ticks};
}

// A point with no value after every gap longer than GAP_INTERVALS times the
// points' usual spacing (their median: a unit's interval, or the span a long
// range is thinned to), so that no line is drawn across the time the unit was
// not read.
function withGaps(points) {
  const spacings = points.slice(1).map((p, k) => p.x - points[k].x).sort((a, b) => a - b);
  if (spacings.length === 0) return points;
  const gap = GAP_INTERVALS * Math.max(1, spacings[Math.floor(spacings.length / 2)]);
  const out = [];
  for (let k = 0; k < points.length; ++k) {
    if (k > 0 && points[k].x - points[k - 1].x > gap) out.push({x: points[k - 1].x + 1, y: null});
    out.push(points[k]);
  }
  return out;
}

async function showTrend(event) {
  if (event) event.preventDefault();
  if (chosen === null || !site.history) return;
  const unit = units.find((u) => u.data_id === chosen);
  const key = $('trend-key').value;
  if (!key || !unit) return;
  const period = Number($('trend-period').value);
  const query = new URLSearchParams({key});
  if (period > 0) {
    const to = Math.floor(Date.now() / 1000);
    query.set('from', String(to - period));
    query.set('to', String(to));
  }
  const asked = ++trendAsked;
  const id = chosen;
  const result = await getJson('/api/devices/' + id + '/history?' + query);
  if (asked !== trendAsked || id !== chosen) return;
  const info = $('trend-info');
  if (result.status !== 200) {
    info.textContent = result.body.error || ('HTTP ' + result.status);
    return;
  }
  const from = result.body.from_s;
  const to = result.body.to_s;
  const points = result.body.points.map(([x, y]) => ({x, y}));
  info.dataset.key = key;
  info.dataset.from = String(from);
  info.dataset.to = String(to);
  const option = $('trend-key').selectedOptions[0];
  info.textContent = points.length + ' points from ' + result.body.records + ' stored rounds, ' +
      result.body.from + ' to ' + result.body.to;
  if (typeof Chart === 'undefined') return;
  const withDate = to - from > 86400;
  if (!trendChart) {
    trendChart = new Chart($('trend-chart'), {
      type: 'line',
      data: {datasets: [{label: '', data: [], borderColor: '#24415e', pointRadius: 0,
                         borderWidth: 1.5, spanGaps: false}]},
      options: {
        animation: false,
        parsing: false,
        maintainAspectRatio: false,
        plugins: {legend: {display: true}},
        scales: {x: {type: 'linear', ticks: {}}},
      },
    });
  }
  const axis = axisFor(from, to);
  const x = trendChart.options.scales.x;
  x.min = axis.min;
  x.max = axis.max;
  x.afterBuildTicks = (scale) => {
    scale.ticks = axis.ticks;
  };
  x.ticks.callback = (v) => (axis.step < 60 ? hostClockSeconds(v) : hostClock(v, withDate));
  trendChart.data.datasets[0].label = option ? option.textContent : key;
  trendChart.data.datasets[0].data = withGaps(points);
  trendChart.update();
}

function token() {
  return $('token').value.trim();
}

function authorised(headers) {
  if (token()) headers.Authorization = 'Bearer ' + token();
  return headers;
}

async function sendCommand(command, value) {
  const result = $('command-result');
  const request = value === undefined ? {command} : {command, value: Number(value)};
  const words = value === undefined ? command : command + ' ' + value;
  result.className = '';
  result.textContent = words + ': sent, waiting for the unit…';
  try {
    const answer = await getJson('/api/devices/' + chosen + '/command', {
      method: 'POST', headers: authorised({'Content-Type': 'application/json'}),
      body: JSON.stringify(request)});
    if (answer.status !== 200) {
      result.className = 'refused';
      result.textContent = words + ': refused: ' + answer.body.error;
      return;
    }
    const body = answer.body;
    result.className = body.confirmed ? 'ok' : 'refused';
    result.textContent = body.command + ': result ' + body.result + ', ' +
        (body.confirmed ? 'confirmed by the unit' : body.reason);
    refresh();
  } catch (e) {
    result.className = 'refused';
    result.textContent = words + ': no answer from the host (' + e.message + ')';
  }
}

async function acknowledge(code) {
  const result = $('command-result');
  result.className = '';
  try {
    const answer = await getJson('/api/devices/' + chosen + '/alarms/' + code + '/ack',
                                 {method: 'POST', headers: authorised({})});
    if (answer.status !== 200) {
      result.className = 'refused';
      result.textContent = 'acknowledge ' + code + ': refused: ' + answer.body.error;
      return;
    }
    result.className = 'ok';
    result.textContent = 'alarm ' + code + ' acknowledged';
    refresh();
    showAlarmHistory();
  } catch (e) {
    result.className = 'refused';
    result.textContent = 'acknowledge ' + code + ': no answer from the host (' + e.message + ')';
  }
}

async function start() {
  if (typeof Chart === 'undefined') $('chart-missing').hidden = false;
  const info = await getJson('/api/site').catch(() => null);
  if (info && info.status === 200) Object.assign(site, info.body);
  $('clock-note').textContent = 'Times on the host\'s 24-hour clock' +
      (site.time_zone ? ', ' + site.time_zone : '');
  if (!site.history) $('trend-info').textContent = 'This site keeps no history.';
  $('trend-form').addEventListener('submit', showTrend);
  $('trend-key').addEventListener('change', () => showTrend());
  $('trend-period').addEventListener('change', () => showTrend());
  $('command-on').addEventListener('click', () => sendCommand('on'));
  $('command-off').addEventListener('click', () => sendCommand('off'));
  $('command-temperature').addEventListener(
      'click', () => sendCommand('temperature', $('temperature').value));
  $('command-humidity').addEventListener(
      'click', () => sendCommand('humidity', $('humidity').value));
  await refresh();
  showAlarmHistory();
  setInterval(refresh, REFRESH_MS);
  setInterval(() => {
    if (site.history && chosen !== null) showTrend();
  }, TREND_REFRESH_MS);
  setInterval(showAlarmHistory, HISTORY_REFRESH_MS);
}

start();
