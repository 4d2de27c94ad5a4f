'use strict';
// The commissioning page. It polls the gateway's JSON once a second (a plain request that
// works through any proxy and recovers by itself after the gateway restarts). Every name and
// value is put in with textContent, never as markup: signal names and alarm texts come from
// settings files.
(function () {
  const POLL_MS = 1000;
  let meterId = null;      // the meter shown, from the address's #meter=ID
  let lastMeter = null;    // its latest JSON
  let plotChoices = '';    // the signals the plot menu was made for
  let chart = null;
  let pending = null;      // a write sent: {text, base (writes done before it)}
  const $ = (id) => document.getElementById(id);

  function cell(tr, text, cls) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '' : String(text);
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }

  function fill(tableId, rows, make) {
    const body = $(tableId).tBodies[0];
    const trs = rows.map((r) => {
      const tr = document.createElement('tr');
      make(tr, r);
      return tr;
    });
    body.replaceChildren(...trs);
  }

  function age(s) {
    if (s === null || s === undefined) return 'never';
    return s < 120 ? s.toFixed(1) + ' s ago' : Math.round(s / 60) + ' min ago';
  }

  function alarmTexts(alarms) {
    return alarms.map((a) => a.signal + ' (' + a.value + ')').join(', ');
  }

  function showGateway(g) {
    fill('lines', g.lines, (tr, l) => {
      cell(tr, l.name);
      cell(tr, l.kind);
      cell(tr, l.up ? 'up' : 'down', l.up ? 'up' : 'down');
      cell(tr, l.reopens);
      cell(tr, l.reason);
    });
    fill('meters', g.meters, (tr, m) => {
      const td = cell(tr, '');
      const a = document.createElement('a');
      a.href = '#meter=' + encodeURIComponent(m.data_id);
      a.textContent = String(m.data_id);
      td.appendChild(a);
      cell(tr, m.line);
      cell(tr, m.slave);
      cell(tr, m.state, m.state);
      cell(tr, age(m.age_s));
      cell(tr, alarmTexts(m.alarms), m.alarms.length ? 'raised' : '');
    });
  }

  function plotMenu(m) {
    const names = m.signals.map((s) => s.name).join('\n');
    if (names === plotChoices) return;
    plotChoices = names;
    const choices = [];
    const of = (test) => m.signals.filter(test).map((s) => s.name);
    const voltages = of((s) => /^voltage_[abc]$/.test(s.quantity));
    if (voltages.length) choices.push(['phase voltages', voltages]);
    for (let c = 1; c <= 4; c++) {
      const currents = of((s) => s.circuit === String(c) && /^current_[abc]$/.test(s.quantity));
      if (currents.length) choices.push(['circuit ' + c + ' currents', currents]);
    }
    m.signals.forEach((s) => choices.push([s.name, [s.name]]));
    $('plot-what').replaceChildren(...choices.map(([label, list]) => {
      const o = document.createElement('option');
      o.textContent = label;
      o.value = JSON.stringify(list);
      return o;
    }));
  }

  function showMeter(m) {
    lastMeter = m;
    $('meter-title').textContent = 'Meter ' + m.data_id + ' (line ' + m.line + ', slave ' + m.slave + ')';
    const st = $('meter-state');
    st.textContent = m.state + ', round ' + m.round + ', ' + (m.restored ? 'values restored from the history, ' : '') +
      'last round ' + age(m.age_s) + (m.time ? ' (' + m.time + ')' : '');
    st.className = m.state;
    $('grid').textContent = m.grid || 'no round yet';
    fill('active-alarms', m.alarms, (tr, a) => {
      cell(tr, a.time); cell(tr, a.alarm_id); cell(tr, a.signal); cell(tr, a.level);
      cell(tr, a.value); cell(tr, a.text);
    });
    fill('alarm-log', m.alarm_log.slice().reverse(), (tr, a) => {
      cell(tr, a.time); cell(tr, a.state, a.state); cell(tr, a.alarm_id); cell(tr, a.signal);
      cell(tr, a.level); cell(tr, a.value); cell(tr, a.text);
    });
    fill('writes', m.writes.slice().reverse(), (tr, w) => {
      cell(tr, w.time); cell(tr, w.write); cell(tr, w.command); cell(tr, w.outcome); cell(tr, w.note);
    });
    $('write-form').hidden = !m.allow_writes;
    if (pending && m.writes_done > pending.base && m.writes.length) {
      const w = m.writes[m.writes.length - 1];
      $('write-outcome').textContent = w.write + ': ' + w.outcome + (w.note ? ' (' + w.note + ')' : '');
      $('write-outcome').dataset.outcome = w.outcome;
      pending = null;
    }
    plotMenu(m);
  }

  async function getJson(url) {
    const r = await fetch(url, { cache: 'no-store' });
    const body = await r.json();
    if (!r.ok) throw new Error(body.error || r.statusText);
    return body;
  }

  async function poll() {
    try {
      showGateway(await getJson('/api/gateway'));
      if (meterId !== null) showMeter(await getJson('/api/meter?data_id=' + encodeURIComponent(meterId)));
      $('updated').textContent = 'updated ' + new Date().toLocaleTimeString();
    } catch (e) {
      $('updated').textContent = 'gateway not answering: ' + e.message;
    }
    setTimeout(poll, POLL_MS);
  }

  function route() {
    const hit = /^#meter=(\d+)$/.exec(location.hash);
    meterId = hit ? hit[1] : null;
    lastMeter = null;
    plotChoices = '';
    pending = null;
    $('meter-view').hidden = meterId === null;
    $('write-outcome').textContent = '';
    delete $('write-outcome').dataset.outcome;
    if (chart) { chart.destroy(); chart = null; }
    $('plot-info').textContent = '';
  }

  async function drawPlot(ev) {
    ev.preventDefault();
    if (meterId === null || !$('plot-what').value) return;
    const names = JSON.parse($('plot-what').value);
    const q = new URLSearchParams({ data_id: meterId, span: $('plot-span').value });
    names.forEach((n) => q.append('signal', n));
    let p;
    try {
      p = await getJson('/api/plot?' + q.toString());
    } catch (e) {
      $('plot-info').textContent = 'no plot: ' + e.message;
      return;
    }
    const colours = ['#c0392b', '#d4a017', '#2e86c1', '#27ae60', '#8e44ad', '#555'];
    const datasets = p.series.map((s, i) => ({
      label: s.name,
      data: p.t.map((t, k) => ({ x: t, y: s.values[k] })),
      borderColor: colours[i % colours.length],
      backgroundColor: colours[i % colours.length],
      pointRadius: 2,
      borderWidth: 1.5,
      spanGaps: false,
    }));
    const gaps = p.series.length ? p.series[0].values.filter((v) => v === null).length : 0;
    $('plot-info').textContent = p.rounds + ' rounds, ' + gaps + ' gaps';
    if (chart) chart.destroy();
    chart = new Chart($('plot'), {
      type: 'line',
      data: { datasets },
      options: {
        animation: false,
        maintainAspectRatio: false,
        parsing: false,
        scales: {
          x: { type: 'linear', ticks: { callback: (v) => new Date(v).toLocaleTimeString() } },
        },
        plugins: {
          tooltip: { callbacks: { title: (items) => items.length ? new Date(items[0].parsed.x).toLocaleString() : '' } },
        },
      },
    });
  }

  async function sendWrite(ev) {
    ev.preventDefault();
    const out = $('write-outcome');
    delete out.dataset.outcome;
    const address = $('write-address').value.trim();
    const values = $('write-values').value.split(',').map((v) => v.trim()).filter((v) => v !== '');
    const asNumber = (t) => (/^\d+$/.test(t) ? Number(t) : t);
    const text = address + '=' + values.join(',');
    if (!window.confirm('Write ' + text + ' to meter ' + meterId + '?')) {
      out.textContent = 'not sent';
      return;
    }
    const base = lastMeter ? lastMeter.writes_done : 0;
    const headers = { 'Content-Type': 'application/json' };
    const token = $('write-token').value;
    if (token !== '') headers['X-Write-Token'] = token;
    try {
      const r = await fetch('/api/write?data_id=' + encodeURIComponent(meterId), {
        method: 'POST',
        headers,
        body: JSON.stringify({ address: asNumber(address), values: values.map(asNumber) }),
      });
      const body = await r.json();
      if (r.ok) {
        pending = { base };
        out.textContent = text + ': sent, waiting for the outcome';
      } else {
        out.textContent = 'refused (' + r.status + '): ' + body.error;
        out.dataset.outcome = 'refused';
      }
    } catch (e) {
      out.textContent = 'not sent: ' + e.message;
      out.dataset.outcome = 'refused';
    }
  }

  window.addEventListener('hashchange', route);
  $('plot-form').addEventListener('submit', drawPlot);
  $('write-form').addEventListener('submit', sendWrite);
  route();
  poll();
})();
