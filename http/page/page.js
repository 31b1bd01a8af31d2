'use strict';

// The unit's measurements and setpoints in its own order: key, English
// meaning, unit (as the record's scaling implies it).
const GLOSSES = [
  ['软件版本', 'Software version', ''],
  ['当前电源电压', 'Supply voltage', 'V'],
  ['回风温度当前值', 'Return-air temperature', '°C'],
  ['回风湿度当前值', 'Return-air humidity', '%RH'],
  ['回风：室外温度', 'Outdoor temperature', '°C'],
  ['回风：区域温度', 'Zone temperature', '°C'],
  ['回风：A路冷冻水进水温度', 'Chilled water A, inlet temperature', '°C'],
  ['回风：A路冷冻水出水温度', 'Chilled water A, outlet temperature', '°C'],
  ['回风：B路冷冻水进水温度', 'Chilled water B, inlet temperature', '°C'],
  ['回风：B路冷冻水出水温度', 'Chilled water B, outlet temperature', '°C'],
  ['回风：A路冷却水进水温度', 'Cooling water A, inlet temperature', '°C'],
  ['“回风：A路冷却水出水温度”', 'Cooling water A, outlet temperature', '°C'],
  ['回风：B路冷却水进水温度', 'Cooling water B, inlet temperature', '°C'],
  ['回风：B路冷却水出水温度', 'Cooling water B, outlet temperature', '°C'],
  ['回风：表冷器温度1', 'Cooling coil temperature 1', '°C'],
  ['绝对湿度目标值', 'Absolute humidity, target', 'g/kg'],
  ['绝对湿度', 'Absolute humidity', 'g/kg'],
  ['主板NTC温度', 'Main board temperature (NTC)', '°C'],
  ['送风温度当前值', 'Supply-air temperature', '°C'],
  ['送风湿度当前值', 'Supply-air humidity', '%RH'],
  ['送风：NTC1_送风温度1', 'Supply-air temperature 1 (NTC1)', '°C'],
  ['送风：NTC5_回风温度1', 'Return-air temperature 1 (NTC5)', '°C'],
  ['A路进水压力', 'Water A, inlet pressure', 'bar'],
  ['A路出水压力/B路进水压力', 'Water A outlet / B inlet pressure', 'bar'],
  ['冷冻水阀A开度反馈', 'Chilled-water valve A, opening', '%'],
  ['冷冻水阀B开度反馈', 'Chilled-water valve B, opening', '%'],
  ['AC本次启动运行时间（秒）', 'Running time since this start', 's'],
  ['风机运行累计时间', 'Fan, running hours', 'h'],
  ['1号压缩机运行累计时间', 'Compressor 1, running hours', 'h'],
  ['1号压缩机吸气温度A', 'Compressor 1, suction temperature A', '°C'],
  ['1号压缩机吸气温度B', 'Compressor 1, suction temperature B', '°C'],
  ['1号压缩机排气温度', 'Compressor 1, discharge temperature', '°C'],
  ['1号压缩机吸气压力', 'Compressor 1, suction pressure', 'bar'],
  ['1号压缩机排气压力', 'Compressor 1, discharge pressure', 'bar'],
  ['2号压缩机运行累计时间', 'Compressor 2, running hours', 'h'],
  ['2号压缩机吸气温度A', 'Compressor 2, suction temperature A', '°C'],
  ['2号压缩机吸气温度B', 'Compressor 2, suction temperature B', '°C'],
  ['2号压缩机排气温度', 'Compressor 2, discharge temperature', '°C'],
  ['2号压缩机吸气压力', 'Compressor 2, suction pressure', 'bar'],
  ['2号压缩机排气压力', 'Compressor 2, discharge pressure', 'bar'],
  ['3号压缩机运行累计时间', 'Compressor 3, running hours', 'h'],
  ['3号压缩机吸气温度A', 'Compressor 3, suction temperature A', '°C'],
  ['3号压缩机吸气温度B', 'Compressor 3, suction temperature B', '°C'],
  ['3号压缩机排气温度', 'Compressor 3, discharge temperature', '°C'],
  ['3号压缩机吸气压力', 'Compressor 3, suction pressure', 'bar'],
  ['3号压缩机排气压力', 'Compressor 3, discharge pressure', 'bar'],
  ['当前组合有功总电能', 'Active energy, total', 'kWh'],
  ['A相电压', 'Phase A voltage', 'V'],
  ['B相电压', 'Phase B voltage', 'V'],
  ['C相电压', 'Phase C voltage', 'V'],
  ['A相电流', 'Phase A current', 'A'],
  ['B相电流', 'Phase B current', 'A'],
  ['C相电流', 'Phase C current', 'A'],
  ['总有功功率', 'Active power, total', 'W'],
  ['回风温度设定目标值', 'Return-air temperature setpoint', '°C'],
  ['回风湿度设定目标值', 'Return-air humidity setpoint', '%RH'],
  ['A路冷冻水流量开关输入', 'Chilled water A, flow switch (1 on)', ''],
  ['B路冷冻水流量开关输入', 'Chilled water B, flow switch (1 on)', ''],
];
const POWER_KEY = '开关机';
const POWER_WORDS = {'开机': 'on', '关机': 'off', '无效值': 'invalid'};
const REFRESH_MS = 2000;
const TREND_REFRESH_MS = 30000;
const DEFAULT_TREND_KEY = '回风温度当前值';

const site = {commands: false, history: false};
let chosen = null;  // data id of the device shown
let trendChart = null;
let refreshing = false;

function $(id) {
  return document.getElementById(id);
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

async function getJson(path) {
  const response = await fetch(path, {cache: 'no-store'});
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

function showDevices(devices) {
  const list = $('device-list');
  list.replaceChildren();
  for (const device of devices) {
    const item = element('li');
    item.dataset.id = device.data_id;
    if (device.data_id === chosen) item.classList.add('chosen');
    const button = element('button');
    button.type = 'button';
    button.append(element('span', device.label, 'label'), ' ');
    button.append(element('span', device.state, 'state state-' + device.state));
    if (device.active_alarms > 0) {
      button.append(' ', element('span', device.active_alarms + ' alarm(s)', 'alarm-count'));
    }
    button.append(element('br'), element('small', device.type + ' on ' + device.link +
                                                       ', slave ' + device.slave));
    button.addEventListener('click', () => choose(device.data_id));
    item.append(button);
    list.append(item);
  }
  const shown = devices.find((d) => d.data_id === chosen);
  if (shown) {
    $('device-title').textContent = shown.label + ' (' + shown.type + ')';
    const c = shown.counters;
    let line = 'State ' + shown.state + (shown.reason ? ' (' + shown.reason + ')' : '') +
        '; rounds ' + c.rounds_completed + ' completed, ' + c.rounds_abandoned + ' abandoned';
    if (shown.last_round) line += '; last complete round ' + shown.last_round;
    if (shown.last_round_ms !== null) line += ' (' + shown.last_round_ms.toFixed(1) + ' ms)';
    $('device-line').textContent = line;
  }
}

function showValues(result) {
  const body = $('values-table').tBodies[0];
  if (result.status !== 200) {
    $('values-time').textContent = result.body.error || ('HTTP ' + result.status);
    body.replaceChildren();
    $('inputs').replaceChildren();
    return;
  }
  const values = result.body.values;
  $('values-time').textContent = 'Round of ' + result.body.time;
  const rows = [];
  const known = new Set();
  for (const [key, gloss, unit] of GLOSSES) {
    known.add(key);
    if (!(key in values)) continue;
    rows.push([key, gloss, values[key], unit]);
  }
  // Numbers the table above does not know still show, untranslated.
  for (const [key, value] of Object.entries(values)) {
    if (typeof value === 'number' && !known.has(key)) rows.push([key, '', value, '']);
  }
  if (POWER_KEY in values) {
    rows.push([POWER_KEY, 'Power state', POWER_WORDS[values[POWER_KEY]] || values[POWER_KEY], '']);
  }
  body.replaceChildren(...rows.map(([key, gloss, value, unit]) => {
    const row = element('tr');
    row.dataset.key = key;
    row.append(element('td', key), element('td', gloss),
               element('td', String(value), 'number value'), element('td', unit));
    return row;
  }));
  const inputs = Object.entries(values).filter(([, value]) => typeof value === 'boolean');
  inputs.sort((a, b) => Number(b[1]) - Number(a[1]));  // active ones first
  $('inputs').replaceChildren(...inputs.map(([key, active]) => {
    const item = element('li', key + (active ? ': alarm' : ''), active ? 'active' : '');
    item.dataset.key = key;
    return item;
  }));
  fillTrendKeys(values);
}

function showAlarms(result) {
  const table = $('alarm-table');
  const alarms = result.status === 200 ? result.body.alarms : [];
  table.tBodies[0].replaceChildren(...alarms.map((alarm) => {
    const row = element('tr');
    row.dataset.name = alarm.name;
    row.append(element('td', alarm.name), element('td', alarm.category),
               element('td', alarm.code), element('td', alarm.begin));
    return row;
  }));
  table.hidden = alarms.length === 0;
  $('no-alarms').hidden = alarms.length !== 0;
}

function fillTrendKeys(values) {
  const select = $('trend-key');
  if (select.options.length > 0) return;
  for (const [key, gloss] of GLOSSES) {
    if (typeof values[key] !== 'number') continue;
    const option = element('option', gloss + ' (' + key + ')');
    option.value = key;
    if (key === DEFAULT_TREND_KEY) option.selected = true;
    select.append(option);
  }
  if (site.history) showTrend();
}

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    const devices = await getJson('/api/devices');
    if (devices.status !== 200) {
      say('The host answers ' + devices.status + ': ' + devices.body.error, true);
      return;
    }
    const list = devices.body.devices;
    if (chosen === null && list.length > 0) choose(list[0].data_id, false);
    showDevices(list);
    if (chosen !== null) {
      const id = chosen;
      const [values, alarms] = await Promise.all(
          [getJson('/api/devices/' + id + '/values'), getJson('/api/devices/' + id + '/alarms')]);
      if (id === chosen) {
        showValues(values);
        showAlarms(alarms);
      }
    }
    say('Updated ' + new Date().toLocaleTimeString(), false);
  } catch (e) {
    say('The host does not answer (' + e.message + ')', true);
  } finally {
    refreshing = false;
  }
}

function choose(id, now = true) {
  if (chosen !== id) {
    chosen = id;
    $('trend-info').textContent = '';
    $('command-result').textContent = '';
    if (trendChart) {
      trendChart.data.datasets[0].data = [];
      trendChart.update();
    }
  }
  $('detail').hidden = false;
  if (now) refresh();
}

function timeLabel(seconds, span) {
  const date = new Date(seconds * 1000);
  const time = date.toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
  return span > 86400 ? date.toLocaleDateString() + ' ' + time : time;
}

async function showTrend(event) {
  if (event) event.preventDefault();
  if (chosen === null) return;
  const key = $('trend-key').value;
  const period = Number($('trend-period').value);
  if (!key) return;
  const to = Math.floor(Date.now() / 1000);
  const from = to - period;
  const query = new URLSearchParams({key, from: String(from), to: String(to)});
  const result = await getJson('/api/devices/' + chosen + '/history?' + query);
  if (result.status !== 200) {
    $('trend-info').textContent = result.body.error || ('HTTP ' + result.status);
    return;
  }
  const points = result.body.points.map(([x, y]) => ({x, y}));
  const info = $('trend-info');
  info.dataset.key = key;
  info.dataset.from = String(from);
  info.dataset.to = String(to);
  const unit = (GLOSSES.find((row) => row[0] === key) || [])[2] || '';
  info.textContent = points.length + ' points from ' + result.body.records +
      ' stored rounds, ' + result.body.from + ' to ' + result.body.to;
  if (typeof Chart === 'undefined') return;
  if (!trendChart) {
    trendChart = new Chart($('trend-chart'), {
      type: 'line',
      data: {datasets: [{label: '', data: [], borderColor: '#24415e', pointRadius: 0,
                         borderWidth: 1.5}]},
      options: {
        animation: false,
        parsing: false,
        maintainAspectRatio: false,
        scales: {x: {type: 'linear', ticks: {callback: (v) => timeLabel(v, period)}}},
      },
    });
  }
  trendChart.data.datasets[0].label = key + (unit ? ' (' + unit + ')' : '');
  trendChart.data.datasets[0].data = points;
  trendChart.options.scales.x.min = from;
  trendChart.options.scales.x.max = to;
  trendChart.options.scales.x.ticks.callback = (v) => timeLabel(v, period);
  trendChart.update();
}

async function sendCommand(command, value) {
  const result = $('command-result');
  const token = $('token').value.trim();
  const request = value === undefined ? {command} : {command, value: Number(value)};
  const words = value === undefined ? command : command + ' ' + value;
  result.className = '';
  result.textContent = words + ': sent, waiting for the unit…';
  const headers = {'Content-Type': 'application/json'};
  if (token) headers.Authorization = 'Bearer ' + token;
  try {
    const response = await fetch('/api/devices/' + chosen + '/command', {
      method: 'POST', headers, body: JSON.stringify(request), cache: 'no-store'});
    const body = await response.json();
    if (response.status !== 200) {
      result.className = 'refused';
      result.textContent = words + ': refused: ' + body.error;
      return;
    }
    result.className = body.confirmed ? 'ok' : 'refused';
    result.textContent = body.command + ': result ' + body.result + ', ' +
        (body.confirmed ? 'confirmed by the unit' : body.reason);
    refresh();
  } catch (e) {
    result.className = 'refused';
    result.textContent = words + ': no answer from the host (' + e.message + ')';
  }
}

async function start() {
  if (typeof Chart === 'undefined') $('chart-missing').hidden = false;
  const info = await getJson('/api/site').catch(() => null);
  if (info && info.status === 200) Object.assign(site, info.body);
  $('command-form').hidden = !site.commands;
  $('commands-off').hidden = site.commands;
  if (!site.history) $('trend-info').textContent = 'This site keeps no history.';
  $('trend-form').addEventListener('submit', showTrend);
  $('command-on').addEventListener('click', () => sendCommand('on'));
  $('command-off').addEventListener('click', () => sendCommand('off'));
  $('command-temperature').addEventListener(
      'click', () => sendCommand('temperature', $('temperature').value));
  $('command-humidity').addEventListener(
      'click', () => sendCommand('humidity', $('humidity').value));
  await refresh();
  setInterval(refresh, REFRESH_MS);
  setInterval(() => {
    if (site.history && chosen !== null) showTrend();
  }, TREND_REFRESH_MS);
}

start();
