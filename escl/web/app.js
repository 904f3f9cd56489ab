'use strict';
// The scanner's page: printers with their settings, Scan and Cancel, and the
// document of scanned pages kept on the scanner for this browser.
(function () {
  const token = document.querySelector('meta[name="pelorin-token"]').content;
  const lang = document.documentElement.lang;
  const $ = (sel, root) => (root || document).querySelector(sel);
  let T = {};
  const say = (key, vals) => (T[key] || key).replace(/\{(\w+)\}/g, (m, k) => (vals && k in vals ? vals[k] : m));
  const announce = (text) => { $('#status').textContent = text; };
  const AREAS = { a4: [210, 297], a5: [148, 210], letter: [215.9, 279.4] };
  const cards = {};
  const previews = {};
  let state = null;
  let lastScan = null;
  let timer = 0;
  let savedNote = '';

  async function call(method, path, body) {
    const init = { method, headers: { 'X-Pelorin-Token': token }, credentials: 'same-origin', cache: 'no-store' };
    if (body) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let r;
    try {
      r = await fetch('/api/' + path, init);
    } catch (e) {
      throw new Error('err-network');
    }
    if (!r.ok) {
      let key = 'err-printer';
      try { key = (await r.json()).error || key; } catch (e) { /* not ours */ }
      throw new Error(key);
    }
    return r;
  }

  function remembered() {
    try { return JSON.parse(localStorage.getItem('pelorin-settings') || '{}'); } catch (e) { return {}; }
  }

  function makeCard(p) {
    const node = $('#printer-tpl').content.firstElementChild.cloneNode(true);
    const id = 'p-' + p.id.replace(/[^A-Za-z0-9-]/g, '');
    node.setAttribute('aria-labelledby', id + '-name');
    $('.name', node).id = id + '-name';
    node.querySelectorAll('[data-id]').forEach((el) => { el.id = id + '-' + el.dataset.id; });
    node.querySelectorAll('label[data-for]').forEach((el) => { el.htmlFor = id + '-' + el.dataset.for; });
    const f = (name) => $('[data-id="' + name + '"]', node);
    $('.name', node).textContent = p.name;
    if (!p.gray) f('mode').querySelector('[value="gray"]').remove();
    if (!p.color) f('mode').querySelector('[value="color"]').remove();
    for (const d of p.dpi) f('dpi').add(new Option(say('dpi', { n: d }), d));
    for (const [k, [w, h]] of Object.entries(AREAS))
      if (w > p.glass[0] + 0.5 || h > p.glass[1] + 0.5) f('area').querySelector('[value="' + k + '"]').remove();
    f('width').max = p.glass[0];
    f('height').max = p.glass[1];
    f('width').value = Math.floor(p.glass[0]);
    f('height').value = Math.floor(p.glass[1]);
    const saved = remembered();
    for (const name of ['mode', 'dpi', 'area', 'format', 'width', 'height'])
      if (saved[name] !== undefined && [...(f(name).options || [{ value: saved[name] }])].some((o) => o.value === String(saved[name])))
        f(name).value = saved[name];
    if (!saved.dpi) f('dpi').value = p.dpi.includes(300) ? 300 : p.dpi[p.dpi.length - 1];
    const showCustom = () => node.querySelectorAll('.custom').forEach((el) => { el.hidden = f('area').value !== 'custom'; });
    f('area').addEventListener('change', showCustom);
    showCustom();
    $('.scan', node).addEventListener('click', () => scan(p, node, f));
    $('.cancel', node).addEventListener('click', cancel);
    cards[p.id] = node;
    $('#printers').appendChild(node);
    return node;
  }

  async function scan(p, node, f) {
    const message = $('.message', node);
    message.textContent = '';
    let [w, h] = f('area').value === 'glass' ? p.glass : AREAS[f('area').value] || [Number(f('width').value), Number(f('height').value)];
    if (!(w >= 10 && h >= 10 && w <= p.glass[0] + 0.5 && h <= p.glass[1] + 0.5)) {
      message.textContent = say('err-area', { w: Math.floor(p.glass[0]), h: Math.floor(p.glass[1]) });
      return;
    }
    const settings = { mode: f('mode').value, dpi: f('dpi').value, area: f('area').value, format: f('format').value, width: f('width').value, height: f('height').value };
    try { localStorage.setItem('pelorin-settings', JSON.stringify(settings)); } catch (e) { /* private mode */ }
    $('.scan', node).disabled = true;
    try {
      await call('POST', 'scan', { printer: p.id, mode: settings.mode, dpi: Number(settings.dpi), format: settings.format, width: w, height: h });
      announce(say('started', { u: settings.mode === 'color' ? 65 : 40 }));
    } catch (e) {
      message.textContent = say(e.message);
    }
    refresh();
  }

  async function cancel() {
    try { await call('POST', 'cancel', {}); } catch (e) { announce(say(e.message)); }
    refresh();
  }

  function renderPrinters() {
    const list = state.printers;
    $('#none').hidden = list.length > 0;
    for (const id of Object.keys(cards))
      if (!list.some((p) => p.id === id)) { cards[id].remove(); delete cards[id]; }
    const sc = state.scan;
    const scanning = sc && sc.state === 'scanning';
    for (const p of list) {
      const node = cards[p.id] || makeCard(p);
      const mine = scanning && sc.printer === p.id;
      let text = say('state-' + p.state);
      const bar = $('progress', node);
      if (mine) {
        const s = Math.floor(sc.elapsed);
        text = say('state-scanning', { s, u: sc.usual });
        bar.value = Math.min(95, (sc.elapsed / sc.usual) * 100);
        bar.setAttribute('aria-valuetext', text);
        $('.elapsed', node).textContent = s + ' / ~' + sc.usual + ' s';
      }
      $('.state', node).textContent = text;
      $('.state', node).dataset.state = mine ? 'scanning' : p.state;
      $('.progress', node).hidden = !mine;
      $('.cancel', node).hidden = !mine;
      $('.scan', node).disabled = scanning || p.state === 'unplugged';
      if (sc && sc.printer === p.id && sc.state === 'failed' && lastScan && lastScan.state === 'scanning')
        $('.message', node).textContent = say(sc.error);
    }
    if (sc && lastScan && lastScan.state === 'scanning') {
      if (sc.state === 'done') announce(say('added', { n: state.pages.length }));
      if (sc.state === 'canceled') announce(say('canceled'));
    }
    lastScan = sc;
  }

  async function preview(page, img) {
    if (!previews[page.id]) {
      previews[page.id] = call('GET', 'page/' + page.id).then((r) => r.blob()).then((b) => URL.createObjectURL(b));
    }
    try { img.src = await previews[page.id]; } catch (e) { delete previews[page.id]; }
  }

  function renderPages() {
    const pages = state.pages;
    const list = $('#pages');
    const focused = document.activeElement && document.activeElement.closest('#pages li') ? [document.activeElement.closest('li').dataset.id, document.activeElement.className] : null;
    list.textContent = '';
    pages.forEach((page, i) => {
      const n = i + 1;
      const li = $('#page-tpl').content.firstElementChild.cloneNode(true);
      li.dataset.id = page.id;
      const img = $('img', li);
      img.alt = say('preview', { n });
      img.width = 150;
      img.height = Math.round((150 * page.height) / page.width);
      preview(page, img);
      $('.num', li).textContent = say('page', { n });
      const mm = (px) => Math.round((px * 25.4) / page.dpi);
      $('.size', li).textContent = say('page-size', { w: mm(page.width), h: mm(page.height), dpi: page.dpi });
      const button = (cls, label, action, off) => {
        const b = $('.' + cls, li);
        b.setAttribute('aria-label', say(label, { n }));
        b.title = say(label, { n });
        b.disabled = !!off;
        b.addEventListener('click', action);
      };
      button('up', 'up', () => move(page, i - 1), i === 0);
      button('down', 'down', () => move(page, i + 1), i === pages.length - 1);
      button('save', 'save-page', () => savePage(page, n));
      button('remove', 'remove-page', () => removePage(page));
      list.appendChild(li);
    });
    if (focused) {
      const li = list.querySelector('li[data-id="' + focused[0] + '"]');
      const b = li && li.querySelector('.' + focused[1].split(' ')[0]);
      if (b && !b.disabled) b.focus();
      else if (li) li.querySelector('button:not([disabled])').focus();
    }
    $('#doc-empty').hidden = pages.length > 0;
    $('#doc-actions').hidden = pages.length === 0;
    $('#count').textContent = pages.length === 0 ? '' : pages.length === 1 ? say('one-page') : say('pages', { n: pages.length });
    if (pages.length > 0) savedNote = '';
    $('#keep').textContent = savedNote || say('keep', { m: Math.max(1, Math.round(state.keep / 60)) });
  }

  async function move(page, to) {
    try { await call('POST', 'move', { page: page.id, to }); announce(say('moved', { n: to + 1 })); } catch (e) { announce(say(e.message)); }
    refresh();
  }

  async function removePage(page) {
    try { await call('POST', 'remove', { page: page.id }); announce(say('removed')); } catch (e) { announce(say(e.message)); }
    refresh();
  }

  function stamp() {
    const d = new Date();
    const two = (x) => String(x).padStart(2, '0');
    return 'scan-' + d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + '-' + two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
  }

  function save(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 60000);
  }

  const extension = (page) => (page.type === 'image/png' ? '.png' : '.jpg');

  async function savePage(page, n) {
    try { save(await (await call('GET', 'page/' + page.id)).blob(), stamp() + '-' + n + extension(page)); } catch (e) { announce(say(e.message)); }
  }

  // The whole document: once the browser has it, it leaves the scanner.
  async function download(asPdf) {
    const pages = state.pages.slice();
    const buttons = [$('#pdf'), $('#images')];
    buttons.forEach((b) => { b.disabled = true; });
    announce(say('downloading'));
    try {
      const name = stamp();
      let shown = name + '.pdf';
      if (asPdf) {
        save(await (await call('GET', 'document.pdf')).blob(), shown);
      } else {
        const blobs = [];
        for (const page of pages) blobs.push(await (await call('GET', 'page/' + page.id)).blob());
        blobs.forEach((b, i) => save(b, name + '-' + (i + 1) + extension(pages[i])));
        shown = name + '-1' + extension(pages[0]) + (pages.length > 1 ? ' … ' + pages.length : '');
      }
      await call('POST', 'done', { pages: pages.map((p) => p.id).join(',') });
      announce(say('downloaded', { name: shown }));
      savedNote = say('downloaded', { name: shown });
    } catch (e) {
      announce(say(e.message));
    }
    buttons.forEach((b) => { b.disabled = false; });
    refresh();
  }

  async function refresh() {
    clearTimeout(timer);
    try {
      state = await (await call('GET', 'state')).json();
      renderPrinters();
      renderPages();
    } catch (e) {
      announce(say(e.message));
      document.querySelectorAll('.printer .message').forEach((m) => { m.textContent = say(e.message); });
    }
    const busy = state && state.scan && state.scan.state === 'scanning';
    timer = setTimeout(refresh, busy ? 1000 : 3000);
  }

  async function start() {
    try {
      T = await (await fetch('/texts/' + (lang === 'zh-CN' ? 'zh-CN' : 'en') + '.json', { cache: 'no-store' })).json();
    } catch (e) {
      T = {};
    }
    for (const a of document.querySelectorAll('nav a')) if (a.lang === lang) a.setAttribute('aria-current', 'true');
    $('#pdf').addEventListener('click', () => download(true));
    $('#images').addEventListener('click', () => download(false));
    $('#main').hidden = false;
    refresh();
  }

  start();
})();
