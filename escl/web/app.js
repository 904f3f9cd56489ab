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
  let savedPages = '';
  const title = document.title;
  // A message that reports a state of the printer goes when that state does.
  const TIED = { 'err-held': 'held', 'err-busy': 'busy', 'err-unplugged': 'unplugged' };
  const messages = {};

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
    if (!state.ocr) f('format').querySelector('[value="spdf"]').remove();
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
    // Searchable PDFs where the scanner can read text, saying in what languages.
    const languages = $('.languages', node);
    const showLanguages = () => {
      languages.hidden = f('format').value !== 'spdf';
      $('.treatment', node).hidden = languages.hidden;
      if (state.ocr) languages.textContent = say('languages', { l: state.ocr.split('+').map((l) => say('lang-' + l)).join(say('and')) });
    };
    f('format').addEventListener('change', () => { showLanguages(); if (state) renderPages(); });
    showLanguages();
    cards[p.id] = node;
    $('#printers').insertBefore(node, $('#notify-row'));
    return node;
  }

  function tell(p, node, key, vals) {
    messages[p.id] = key ? { key, seen: false } : null;
    $('.message', node).textContent = key ? say(key, vals) : '';
  }

  async function scan(p, node, f) {
    tell(p, node, null);
    let [w, h] = f('area').value === 'glass' ? p.glass : AREAS[f('area').value] || [Number(f('width').value), Number(f('height').value)];
    if (!(w >= 10 && h >= 10 && w <= p.glass[0] + 0.5 && h <= p.glass[1] + 0.5)) {
      tell(p, node, 'err-area', { w: Math.floor(p.glass[0]), h: Math.floor(p.glass[1]) });
      return;
    }
    const settings = { mode: f('mode').value, dpi: f('dpi').value, area: f('area').value, format: f('format').value, width: f('width').value, height: f('height').value };
    try { localStorage.setItem('pelorin-settings', JSON.stringify(settings)); } catch (e) { /* private mode */ }
    $('.scan', node).disabled = true;
    try {
      await call('POST', 'scan', { printer: p.id, mode: settings.mode, dpi: Number(settings.dpi), format: settings.format, width: w, height: h,
        upright: f('upright').checked ? 1 : 0, straighten: f('straighten').checked ? 1 : 0, cut: f('cut').checked ? 1 : 0 });
      wantFocus = 'cancel';
    } catch (e) {
      tell(p, node, e.message);
    }
    await refresh();
    if (state && state.scan && state.scan.state === 'scanning') announce(say('started', { u: state.scan.usual }));
  }

  async function cancel() {
    try { await call('POST', 'cancel', {}); } catch (e) { announce(say(e.message)); }
    refresh();
  }

  // Where the keyboard goes next: Cancel once a scan runs, Scan once it ends.
  let wantFocus = '';

  function finished(sc) {
    const text = sc.state === 'done' ? say('added', { n: state.pages.length }) : sc.state === 'canceled' ? say('canceled') : say(sc.error || 'err-printer');
    if (!document.hidden) return;
    // Told in the tab's title, and by the system if the person allowed it.
    document.title = say(sc.state === 'done' ? 'title-done' : 'title-failed') + ' – ' + title;
    if ('Notification' in window && $('#notify').checked && Notification.permission === 'granted') {
      try { new Notification(title, { body: text, icon: '/icon-128.png', tag: 'pelorin-scan' }); } catch (e) { /* not offered here */ }
    }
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
        $('.elapsed', node).textContent = say('elapsed', { s, u: sc.usual });
      } else {
        bar.value = 0;
        $('.elapsed', node).textContent = '';
      }
      $('.state', node).textContent = text;
      $('.state', node).dataset.state = mine ? 'scanning' : p.state;
      // The row keeps its place: nothing below it moves when a scan starts.
      $('.progress', node).classList.toggle('idle', !mine);
      $('.cancel', node).hidden = !mine;
      $('.scan', node).hidden = mine;
      $('.scan', node).disabled = scanning || p.state === 'unplugged';
      $('.settings', node).disabled = scanning;
      if (sc && sc.printer === p.id && sc.state === 'failed' && lastScan && lastScan.state === 'scanning')
        tell(p, node, sc.error || 'err-printer');
      const m = messages[p.id];
      if (m && TIED[m.key]) {
        if (p.state === TIED[m.key]) m.seen = true;
        else if (m.seen) tell(p, node, null);
      }
      if (mine && wantFocus === 'cancel') { $('.cancel', node).focus(); wantFocus = ''; }
      if (!mine && document.activeElement === document.body && wantFocus === 'scan') { $('.scan', node).focus(); wantFocus = ''; }
    }
    if (sc && lastScan && lastScan.state === 'scanning' && sc.state !== 'scanning') {
      if (sc.state === 'done') announce(say('added', { n: state.pages.length }));
      if (sc.state === 'canceled') announce(say('canceled'));
      wantFocus = 'scan';
      finished(sc);
    }
    lastScan = sc;
  }

  // A page as it is shown: turned and cut (the scan itself stays as it was).
  const shownSize = (page) => {
    const w = page.width * page.crop[2], h = page.height * page.crop[3];
    return page.rotation % 180 ? [h, w] : [w, h];
  };
  const editKey = (page) => page.id + '/' + page.rotation + '/' + page.crop.join(',');

  async function preview(page, img) {
    const key = editKey(page);
    if (!previews[key]) {
      previews[key] = call('GET', 'page/' + page.id).then((r) => r.blob()).then((b) => URL.createObjectURL(b));
    }
    try { img.src = await previews[key]; } catch (e) { delete previews[key]; }
  }

  let shownPages = '';

  function renderPages() {
    const pages = state.pages;
    const list = $('#pages');
    // Built again only when the document changed: a press on a page's
    // button is never lost to a list made anew under the pointer.
    const key = JSON.stringify(pages) + '|' + lang;
    const same = key === shownPages;
    shownPages = key;
    const focused = document.activeElement && document.activeElement.closest('#pages li') ? [document.activeElement.closest('li').dataset.id, document.activeElement.className] : null;
    if (!same) list.textContent = '';
    if (!same) pages.forEach((page, i) => {
      const n = i + 1;
      const li = $('#page-tpl').content.firstElementChild.cloneNode(true);
      li.dataset.id = page.id;
      const img = $('img', li);
      img.alt = say('preview', { n });
      const [sw, sh] = shownSize(page);
      img.width = 150;
      img.height = Math.round((150 * sh) / sw);
      preview(page, img);
      $('.num', li).textContent = say('page', { n });
      const mm = (px) => Math.round((px * 25.4) / page.dpi);
      $('.size', li).textContent = say('page-size', { w: mm(sw), h: mm(sh), dpi: page.dpi });
      if (page.text) $('.text-state', li).textContent = say('text-' + page.text, { why: say(page.textError) });
      const button = (cls, label, action, off) => {
        const b = $('.' + cls, li);
        b.setAttribute('aria-label', say(label, { n }));
        b.title = say(label, { n });
        b.disabled = !!off;
        b.addEventListener('click', action);
      };
      button('up', 'up', () => move(page, i - 1), i === 0);
      button('down', 'down', () => move(page, i + 1), i === pages.length - 1);
      button('rotate', 'rotate-page', () => rotatePage(page));
      button('crop', 'crop-page', () => cropPage(page, n));
      button('save', 'save-page', () => savePage(page, n));
      button('remove', 'remove-page', () => removePage(page));
      list.appendChild(li);
    });
    if (!same && focused) {
      const li = list.querySelector('li[data-id="' + focused[0] + '"]');
      const b = li && li.querySelector('.' + focused[1].split(' ')[0]);
      if (b && !b.disabled) b.focus();
      else if (li) li.querySelector('button:not([disabled])').focus();
    }
    $('#doc-empty').hidden = pages.length > 0;
    $('#doc-actions').hidden = pages.length === 0;
    // The download is what the Format setting says: one PDF, or the images.
    const format = document.querySelector('.printer [data-id="format"]');
    const asPdf = !format || format.value === 'pdf' || format.value === 'spdf';
    $('#pdf').hidden = !asPdf;
    $('#images').hidden = asPdf;
    $('#count').textContent = pages.length === 0 ? '' : pages.length === 1 ? say('one-page') : say('pages', { n: pages.length });
    if (pages.map((x) => x.id).join(',') !== savedPages) savedNote = '';
    $('#keep').textContent = savedNote || say('keep', { m: Math.max(1, Math.round(state.keep / 60)) });
  }

  async function move(page, to) {
    try { await call('POST', 'move', { page: page.id, to }); announce(say('moved', { n: to + 1 })); } catch (e) { announce(say(e.message)); }
    refresh();
  }

  async function rotatePage(page) {
    try { await call('POST', 'rotate', { page: page.id, by: 90 }); announce(say('rotated')); } catch (e) { announce(say(e.message)); }
    refresh();
  }

  // The crop box, in fractions of the page as shown (turned, not cut).
  let cropping = null;

  function shownBox(page) {
    // Where the kept part of the scan lies on the turned page.
    const [x, y, w, h] = page.crop;
    const to = (su, sv) => {
      switch (page.rotation) {
        case 90: return [1 - sv, su];
        case 180: return [1 - su, 1 - sv];
        case 270: return [sv, 1 - su];
        default: return [su, sv];
      }
    };
    const [u0, v0] = to(x, y), [u1, v1] = to(x + w, y + h);
    return { x: Math.min(u0, u1), y: Math.min(v0, v1), w: Math.abs(u1 - u0), h: Math.abs(v1 - v0) };
  }

  function drawBox() {
    const b = cropping.box;
    const el = $('#crop-box');
    el.style.left = b.x * 100 + '%';
    el.style.top = b.y * 100 + '%';
    el.style.width = b.w * 100 + '%';
    el.style.height = b.h * 100 + '%';
    const pct = (v) => Math.round(v * 100);
    el.setAttribute('aria-label', say('crop-box', { x: pct(b.x), y: pct(b.y), w: pct(b.w), h: pct(b.h) }));
  }

  async function cropPage(page, n) {
    const dialog = $('#crop-dialog');
    $('#crop-title').textContent = say('crop-page', { n });
    cropping = { page, box: shownBox(page), opener: document.activeElement };
    const img = $('#crop-img');
    img.alt = say('preview', { n });
    const [w, h] = page.rotation % 180 ? [page.height, page.width] : [page.width, page.height];
    try {
      img.src = URL.createObjectURL(await (await call('GET', 'page/' + page.id + '?view=uncut')).blob());
    } catch (e) {
      announce(say(e.message));
      return;
    }
    drawBox();
    dialog.showModal();
    // As large as the dialog and the screen allow, the page's proportions kept.
    const room = $('#crop-help').clientWidth;
    const scale = Math.min(room / w, (window.innerHeight * 0.6) / h);
    img.style.width = Math.floor(w * scale) + 'px';
    img.style.height = Math.floor(h * scale) + 'px';
    $('#crop-box').focus();
  }

  function closeCrop() {
    const dialog = $('#crop-dialog');
    if (dialog.open) dialog.close();
    URL.revokeObjectURL($('#crop-img').src);
    const opener = cropping && cropping.opener;
    cropping = null;
    if (opener && document.body.contains(opener)) opener.focus();
  }

  async function applyCrop(whole) {
    if (!cropping) return;
    const { page, box } = cropping;
    const body = whole ? { page: page.id, whole: '1' } : { page: page.id, x: box.x, y: box.y, w: box.w, h: box.h };
    try { await call('POST', 'crop', body); announce(say(whole ? 'uncropped' : 'cropped')); } catch (e) { announce(say(e.message)); }
    closeCrop();
    refresh();
  }

  function cropControls() {
    const area = $('#crop-area');
    const at = (e) => {
      const r = $('#crop-img').getBoundingClientRect();
      return [Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)), Math.min(1, Math.max(0, (e.clientY - r.top) / r.height))];
    };
    let from = null;
    // Drawn with a finger, a pen or a mouse: where it goes down to where it lifts.
    area.addEventListener('pointerdown', (e) => {
      if (!cropping) return;
      from = at(e);
      area.setPointerCapture(e.pointerId);
      e.preventDefault();
    });
    area.addEventListener('pointermove', (e) => {
      if (!from || !cropping) return;
      const [u, v] = at(e);
      const box = { x: Math.min(from[0], u), y: Math.min(from[1], v), w: Math.abs(u - from[0]), h: Math.abs(v - from[1]) };
      if (box.w > 0.01 && box.h > 0.01) { cropping.box = box; drawBox(); }
    });
    const end = () => { from = null; };
    area.addEventListener('pointerup', end);
    area.addEventListener('pointercancel', end);
    // The keyboard: arrows move the box, with Shift they change its size.
    $('#crop-box').addEventListener('keydown', (e) => {
      if (!cropping) return;
      const step = 0.01;
      const b = cropping.box;
      const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
      if (e.key === 'Enter') { e.preventDefault(); applyCrop(false); return; }
      if (!d) return;
      e.preventDefault();
      if (e.shiftKey) {
        b.w = Math.min(1 - b.x, Math.max(0.02, b.w + d[0]));
        b.h = Math.min(1 - b.y, Math.max(0.02, b.h + d[1]));
      } else {
        b.x = Math.min(1 - b.w, Math.max(0, b.x + d[0]));
        b.y = Math.min(1 - b.h, Math.max(0, b.y + d[1]));
      }
      drawBox();
    });
    $('#crop-apply').addEventListener('click', () => applyCrop(false));
    $('#crop-whole').addEventListener('click', () => applyCrop(true));
    $('#crop-cancel').addEventListener('click', closeCrop);
    $('#crop-dialog').addEventListener('cancel', (e) => { e.preventDefault(); closeCrop(); });
  }

  async function removePage(page) {
    const at = state.pages.findIndex((x) => x.id === page.id);
    try { await call('POST', 'remove', { page: page.id }); announce(say('removed')); } catch (e) { announce(say(e.message)); }
    await refresh();
    // The keyboard goes on at the page that took its place, else the one
    // before, else the document's heading.
    const items = document.querySelectorAll('#pages li');
    const next = items[Math.min(at, items.length - 1)];
    if (next) $('.remove', next).focus();
    else $('#doc-title').focus();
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

  // The whole document; it stays on the scanner until the person clears it,
  // so a save that failed or went to the wrong place can be done again.
  async function download(asPdf) {
    const pages = state.pages.slice();
    const buttons = [$('#pdf'), $('#images'), $('#clear')];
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
      announce(say('downloaded', { name: shown }));
      savedNote = say('downloaded', { name: shown });
      savedPages = pages.map((x) => x.id).join(',');
    } catch (e) {
      announce(say(e.message));
    }
    buttons.forEach((b) => { b.disabled = false; });
    refresh();
  }

  async function clearDocument() {
    const pages = state.pages.slice();
    if (!window.confirm(say('clear-confirm', { n: pages.length }))) return;
    try {
      await call('POST', 'clear', { pages: pages.map((p) => p.id).join(',') });
      savedNote = '';
      announce(say('cleared'));
    } catch (e) {
      announce(say(e.message));
    }
    await refresh();
    $('#doc-title').focus();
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
    $('#clear').addEventListener('click', clearDocument);
    cropControls();
    document.addEventListener('visibilitychange', () => { if (!document.hidden) document.title = title; });
    if ('Notification' in window && window.isSecureContext) {
      $('#notify-row').hidden = false;
      $('#notify').checked = Notification.permission === 'granted' && localStorage.getItem('pelorin-notify') === '1';
      $('#notify').addEventListener('change', async () => {
        if ($('#notify').checked && Notification.permission !== 'granted') $('#notify').checked = (await Notification.requestPermission()) === 'granted';
        try { localStorage.setItem('pelorin-notify', $('#notify').checked ? '1' : '0'); } catch (e) { /* private mode */ }
      });
    }
    // The page's own files for a phone's home screen; never a document.
    if ('serviceWorker' in navigator && window.isSecureContext) navigator.serviceWorker.register('/sw.js').catch(() => {});
    // Shown once it has its printers and pages: nothing moves as they come.
    await refresh();
    $('#main').hidden = false;
  }

  start();
})();
