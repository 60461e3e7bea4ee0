// The leads page: reads /api/user/leads/data for the chosen site, level and
// period and draws the totals, the level counts, the top tags, the daily
// counts and the latest graded visitors. The choice is kept in the address
// (?site_id=&lead_level=&days=). When a view has been drawn the root carries
// data-qd-ready="<site_id>:<lead_level>:<days>".
(function () {
  'use strict';

  var root = document.getElementById('qdLeads');
  var form = document.getElementById('qdLeadsFilter');
  if (!root || !form) return;
  var siteSelect = document.getElementById('qdLeadsSite');
  var levelSelect = document.getElementById('qdLeadsLevel');
  var errorBox = document.getElementById('qdLeadsError');
  var text = root.dataset;
  var request = 0;

  function el(tag, className, content) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  function days() {
    var picked = form.querySelector('input[name="days"]:checked');
    return picked && picked.value === '30' ? 30 : 7;
  }
  function wholeValue(select) {
    var v = parseInt(select.value, 10);
    return v > 0 ? v : 0;
  }

  function timeText(unix) {
    if (!unix) return '–';
    var d = new Date(unix * 1000);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function bars(list, rows, label, color) {
    list.replaceChildren();
    var most = 0;
    rows.forEach(function (r) { if (r.count > most) most = r.count; });
    rows.forEach(function (r) {
      var li = el('li');
      li.appendChild(el('span', 'text-truncate', label(r)));
      var bar = el('span', 'qd-leads-bar');
      var fill = el('span');
      fill.style.width = (most ? Math.round(r.count * 100 / most) : 0) + '%';
      if (color(r)) fill.style.background = color(r);
      bar.appendChild(fill);
      li.appendChild(bar);
      li.appendChild(el('span', 'qd-leads-count', String(r.count)));
      list.appendChild(li);
    });
  }

  function levelBadge(name, color) {
    var span = el('span', 'qd-lead-level');
    var dot = el('span', 'qd-lead-dot');
    dot.style.background = color;
    span.appendChild(dot);
    span.appendChild(document.createTextNode(name));
    return span;
  }

  function tagChips(tags) {
    var box = el('div', 'qd-leads-tags');
    (tags || []).forEach(function (t) { box.appendChild(el('span', 'qd-lead-tag', t)); });
    return box;
  }

  function draw(data) {
    var s = data.summary || {};
    root.querySelector('[data-qd-sum="total_tagged"]').textContent = String(s.total_tagged || 0);
    root.querySelector('[data-qd-sum="converted"]').textContent = String(s.converted || 0);
    root.querySelector('[data-qd-sum="convert_rate"]').textContent =
      typeof s.convert_rate === 'number' ? (Math.round(s.convert_rate * 10) / 10) + '%' : '–';
    root.querySelector('[data-qd-sum="tag_types"]').textContent = String(s.tag_types || 0);

    bars(document.getElementById('qdLeadsLevels'), data.level_distribution || [],
      function (r) { return r.name; }, function (r) { return r.color; });
    bars(document.getElementById('qdLeadsDaily'), data.daily_tagged || [],
      function (r) { return r.date.slice(5); }, function () { return ''; });

    var tagBox = document.getElementById('qdLeadsTags');
    tagBox.replaceChildren();
    if (!(data.tag_top || []).length) tagBox.appendChild(el('span', 'qd-leads-empty', text.textNoTags));
    (data.tag_top || []).forEach(function (t) { tagBox.appendChild(el('span', 'qd-lead-tag', t.tag + ' · ' + t.count)); });

    var rows = document.getElementById('qdLeadsRows');
    var labels = Array.prototype.map.call(rows.closest('table').querySelectorAll('thead th'), function (th) {
      return th.textContent.trim();
    });
    rows.replaceChildren();
    if (!(data.visitors || []).length) {
      var tr = el('tr');
      var td = el('td', 'qd-leads-empty text-center py-4', text.textEmpty);
      td.colSpan = 6;
      tr.appendChild(td);
      rows.appendChild(tr);
    }
    (data.visitors || []).forEach(function (v) {
      var tr = el('tr');
      tr.dataset.visitorId = v.id;
      var who = el('td');
      who.appendChild(el('div', 'fw-semibold', v.name));
      var contact = [v.email, v.phone].filter(Boolean).join(' · ');
      if (contact) who.appendChild(el('div', 'small text-muted', contact));
      tr.appendChild(who);
      var level = el('td');
      level.appendChild(levelBadge(v.lead_level_name, v.lead_level_color));
      tr.appendChild(level);
      var tags = el('td');
      tags.appendChild(tagChips(v.tags));
      tr.appendChild(tags);
      tr.appendChild(el('td', 'small', v.agent_notes || ''));
      tr.appendChild(el('td', 'small', v.site_name || ''));
      tr.appendChild(el('td', 'small text-nowrap', timeText(v.lead_updated_at)));
      // Each cell carries its column's name, which a phone shows above it.
      Array.prototype.forEach.call(tr.children, function (td, i) { if (labels[i]) td.dataset.label = labels[i]; });
      rows.appendChild(tr);
    });
  }

  function load() {
    var site = wholeValue(siteSelect), level = wholeValue(levelSelect), d = days();
    var query = '?site_id=' + site + '&lead_level=' + level + '&days=' + d;
    var mine = ++request;
    history.replaceState(null, '', '/user/leads' + query);
    errorBox.hidden = true;
    fetch('/api/user/leads/data' + query, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (res) { return res.json(); })
      .then(function (body) {
        if (mine !== request) return;
        if (!body || !body.success) throw new Error((body && body.message) || text.textFailed);
        draw(body.data || {});
        root.dataset.qdReady = site + ':' + level + ':' + d;
      })
      .catch(function (err) {
        if (mine !== request) return;
        errorBox.textContent = (err && err.message) || text.textFailed;
        errorBox.hidden = false;
      });
  }

  var params = new URLSearchParams(location.search);
  if (params.get('days') === '30') document.getElementById('qdLeadsDays30').checked = true;
  var wanted = params.get('lead_level');
  if (wanted && levelSelect.querySelector('option[value="' + parseInt(wanted, 10) + '"]')) levelSelect.value = String(parseInt(wanted, 10));
  form.addEventListener('change', load);
  form.addEventListener('submit', function (e) { e.preventDefault(); load(); });
  load();
})();
