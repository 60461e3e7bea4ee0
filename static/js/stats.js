// The statistics page: reads /api/user/stats/data for the chosen site and
// period and draws the totals, the charts (Chart.js, when it loaded), the
// ranked lists and the daily table. The choice is kept in the address
// (?site_id=&days=) so a reload or a shared link shows the same view. When a
// view has been drawn the root carries data-qd-ready="<site_id>:<days>".
(function () {
  'use strict';

  var root = document.getElementById('qdStats');
  var form = document.getElementById('qdStatsFilter');
  if (!root || !form) return;
  var siteSelect = document.getElementById('qdStatsSite');
  var errorBox = document.getElementById('qdStatsError');
  var text = root.dataset;
  var colors = {
    sessions: '#002fa7', visitors: '#20b2aa', closed: '#7c3aed', messages: '#f59e0b',
    visitor_msgs: '#2563eb', agent_msgs: '#16a34a', waiting: '#f59e0b', active: '#2563eb', done: '#94a3b8'
  };
  var charts = {};
  var request = 0;

  function days() {
    var picked = form.querySelector('input[name="days"]:checked');
    return picked && picked.value === '30' ? 30 : 7;
  }

  function siteId() {
    var v = parseInt(siteSelect.value, 10);
    return v > 0 ? v : 0;
  }

  function number(n) {
    return typeof n === 'number' ? n.toLocaleString() : '–';
  }

  function setText(selector, value) {
    root.querySelectorAll(selector).forEach(function (el) { el.textContent = value; });
  }

  function showError(message) {
    errorBox.textContent = message;
    errorBox.hidden = !message;
  }

  function chart(id, config) {
    if (typeof window.Chart !== 'function') return;
    if (charts[id]) charts[id].destroy();
    var canvas = document.getElementById(id);
    config.options = Object.assign({
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: {mode: 'index', intersect: false},
      plugins: {legend: {position: 'bottom', labels: {boxWidth: 12, usePointStyle: true}}}
    }, config.options || {});
    charts[id] = new window.Chart(canvas, config);
  }

  function line(label, data, color) {
    return {label: label, data: data, borderColor: color, backgroundColor: color + '22', tension: 0.3,
            pointRadius: 3, fill: false};
  }

  function bar(label, data, color) {
    return {label: label, data: data, backgroundColor: color, borderRadius: 4, maxBarThickness: 28};
  }

  var integerAxis = {y: {beginAtZero: true, ticks: {precision: 0}}};

  function drawCharts(d) {
    var s = d.series;
    chart('qdStatsTrend', {
      type: 'line',
      data: {labels: d.labels, datasets: [
        line(text.textSessions, s.sessions, colors.sessions),
        line(text.textVisitors, s.visitors, colors.visitors),
        line(text.textClosed, s.closed, colors.closed)
      ]},
      options: {scales: integerAxis}
    });
    chart('qdStatsMessages', {
      type: 'bar',
      data: {labels: d.labels, datasets: [
        Object.assign(line(text.textMessages, s.messages, colors.messages), {type: 'line', order: 0}),
        bar(text.textVisitorMsgs, s.visitor_msgs, colors.visitor_msgs),
        bar(text.textAgentMsgs, s.agent_msgs, colors.agent_msgs)
      ]},
      options: {scales: integerAxis}
    });
    var st = d.session_status || {};
    chart('qdStatsStatus', {
      type: 'doughnut',
      data: {labels: [text.textWaiting, text.textActive, text.textClosed], datasets: [{
        data: [st.waiting || 0, st.active || 0, st.closed || 0],
        backgroundColor: [colors.waiting, colors.active, colors.done], borderWidth: 0
      }]},
      options: {cutout: '62%', interaction: {mode: 'nearest', intersect: true}}
    });
    var sitesChart = document.getElementById('qdStatsSites').closest('.qd-panel-body');
    sitesChart.hidden = !Array.isArray(d.by_site) || d.by_site.length === 0;
    if (!sitesChart.hidden) {
      chart('qdStatsSites', {
        type: 'bar',
        data: {labels: d.by_site.map(function (r) { return r.site_name; }), datasets: [
          bar(text.textSessions, d.by_site.map(function (r) { return r.sessions; }), colors.sessions),
          bar(text.textMessages, d.by_site.map(function (r) { return r.messages; }), colors.messages),
          bar(text.textVisitors, d.by_site.map(function (r) { return r.visitors; }), colors.visitors)
        ]},
        options: {scales: integerAxis}
      });
    }
  }

  function rankList(key, rows) {
    var list = root.querySelector('[data-qd-top="' + key + '"]');
    if (!list) return;
    list.textContent = '';
    if (!Array.isArray(rows) || rows.length === 0) {
      var empty = document.createElement('li');
      empty.className = 'qd-rank-empty';
      empty.textContent = text.textEmpty;
      list.appendChild(empty);
      return;
    }
    var top = rows[0].count || 1;
    rows.forEach(function (row) {
      var li = document.createElement('li');
      var name = document.createElement('span');
      name.className = 'qd-rank-name';
      name.textContent = row.name;
      name.title = row.name;
      var count = document.createElement('span');
      count.className = 'qd-rank-count';
      count.textContent = number(row.count);
      var barBox = document.createElement('span');
      barBox.className = 'qd-rank-bar';
      var fill = document.createElement('span');
      fill.style.width = Math.max(2, Math.round(100 * row.count / top)) + '%';
      barBox.appendChild(fill);
      li.append(name, count, barBox);
      list.appendChild(li);
    });
  }

  function tableRows(key, rows, cells) {
    var body = root.querySelector('[data-qd-rows="' + key + '"]');
    body.textContent = '';
    if (rows.length === 0) {
      var tr = document.createElement('tr');
      var td = document.createElement('td');
      td.colSpan = body.closest('table').querySelectorAll('thead th').length;
      td.className = 'text-muted';
      td.textContent = text.textEmpty;
      tr.appendChild(td);
      body.appendChild(tr);
      return;
    }
    // Each cell carries its column's name, which a phone shows above it.
    var labels = Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) {
      return th.textContent.trim();
    });
    rows.forEach(function (row) {
      var tr = document.createElement('tr');
      cells(row).forEach(function (value, i) {
        var td = document.createElement(i === 0 ? 'th' : 'td');
        if (i === 0) td.scope = 'row';
        else td.className = 'text-end';
        if (i > 0 && labels[i]) td.dataset.label = labels[i];
        td.textContent = i === 0 ? value : number(value);
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
  }

  function render(d) {
    var sum = d.summary || {};
    ['sessions', 'messages', 'visitors', 'visitor_msgs', 'agent_msgs', 'closed'].forEach(function (k) {
      setText('[data-qd-total="' + k + '"]', number(sum[k]));
    });
    var hasAvg = 'avg_msgs_per_session' in sum;
    setText('[data-qd-total="avg_msgs_per_session"]', hasAvg ? number(sum.avg_msgs_per_session) : '–');
    var avgNote = root.querySelector('[data-qd-avg-note]');
    avgNote.textContent = hasAvg ? avgNote.dataset.textOn : text.textAvgEmpty;
    setText('[data-qd-period]', d.days === 30 ? text.textPeriodMonth : text.textPeriodWeek);
    var st = d.session_status || {};
    setText('[data-qd-status="waiting"]', number(st.waiting));
    setText('[data-qd-status="active"]', number(st.active));

    drawCharts(d);
    ['top_referrers', 'browsers', 'os', 'devices', 'countries', 'regions'].forEach(function (k) { rankList(k, d[k]); });

    var bySite = document.getElementById('qdStatsBySite');
    bySite.hidden = !Array.isArray(d.by_site);
    if (Array.isArray(d.by_site)) {
      tableRows('by_site', d.by_site, function (r) { return [r.site_name, r.sessions, r.messages, r.visitors]; });
    }
    tableRows('daily', (d.daily_rows || []).slice().reverse(), function (r) {
      return [r.date, r.sessions, r.messages, r.visitor_msgs, r.agent_msgs, r.visitors, r.closed];
    });
    root.dataset.qdReady = d.site_id + ':' + d.days;
  }

  function load() {
    var mine = ++request;
    var query = '?site_id=' + siteId() + '&days=' + days();
    window.history.replaceState(null, '', '/user/stats' + query);
    delete root.dataset.qdReady;
    fetch('/api/user/stats/data' + query, {
      credentials: 'same-origin',
      headers: {'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest'}
    }).then(function (res) {
      return res.json().then(function (answer) { return {status: res.status, answer: answer}; });
    }).then(function (r) {
      if (mine !== request) return;
      // A 401 for one site is that site's refusal (deleted meanwhile); for all
      // sites it can only be a lost login.
      if (r.status === 401 && siteId() === 0) {
        window.location.href = '/login?redirect=' + encodeURIComponent('/user/stats' + query);
        return;
      }
      if (!r.answer || !r.answer.success) {
        showError((r.answer && r.answer.message) || text.textFailed);
        return;
      }
      showError('');
      render(r.answer.data);
    }).catch(function () {
      if (mine === request) showError(text.textFailed);
    });
  }

  var params = new URLSearchParams(window.location.search);
  if (params.get('days') === '30') document.getElementById('qdStatsDays30').checked = true;
  form.addEventListener('change', load);
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    load();
  });
  load();
})();
