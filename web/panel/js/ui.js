// Small DOM helpers: elements built from text only (never from HTML), the
// notice area, dialogs and formatting shared by the pages.

import { describe, isUnconfirmed, unconfirmedSequel } from './errors.js';

// h('button', {class: 'x', onclick: f}, 'text', child...)
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      element.addEventListener(name.slice(2), value);
    } else if (name === 'dataset') {
      Object.assign(element.dataset, value);
    } else if (value === true) {
      element.setAttribute(name, '');
    } else {
      element.setAttribute(name, String(value));
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(element) {
  while (element.firstChild) element.firstChild.remove();
}

const notices = () => document.getElementById('notices');

// One message at the top of the page (`kind`: ok, warning or error); it stays
// until closed or replaced.
export function notify(kind, text) {
  const area = notices();
  if (!area) return;
  clear(area);
  const close = h('button', { type: 'button', class: 'link', 'aria-label': 'Dismiss message' }, '×');
  const box = h('div', { class: `notice ${kind}`, role: kind === 'ok' ? 'status' : 'alert', tabindex: '-1' },
    h('span', { class: 'notice-text' }, text), close);
  close.addEventListener('click', () => box.remove());
  area.append(box);
}

// After a list was rebuilt under a row's button: focus goes back to that row's
// control for the same action, else the one that took its place (`actions`
// in order of preference, matched on data-action), else the row's first that
// is not destructive (Enter on it must not kick or ban); to the notice when
// the row has none or is gone. Keyboard users stay where they were.
export function refocusRow(row, actions) {
  const buttons = row ? [...row.querySelectorAll('button[data-action]')] : [];
  const target = actions.map((a) => buttons.find((b) => b.dataset.action === a)).find(Boolean)
    || buttons.find((b) => !b.classList.contains('danger'));
  const notice = notices() && notices().querySelector('.notice');
  if (target) target.focus();
  else if (notice) notice.focus();
}

// A 401 is told once, by the sign-in page the shell shows for it.
export const showError = (error) => {
  if (error && error.status === 401) return;
  notify('error', describe(error));
};
export const showDone = (text) => notify('ok', text);
export const clearNotices = () => notices() && clear(notices());

// An inline error under a form, read out when it appears.
export function formError(container, error) {
  clear(container);
  if (error) container.append(h('p', { class: 'form-error', role: 'alert' }, typeof error === 'string' ? error : describe(error)));
}

// Runs an action from a button: the button is busy meanwhile, a failure is
// shown in words and never swallowed. A disabled button lets go of the
// keyboard focus, to the page; it takes it back when it is enabled again,
// unless the focus went somewhere else meanwhile.
export async function act(button, action) {
  const focused = !!button && document.activeElement === button;
  if (button) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
  }
  try {
    return await action();
  } catch (error) {
    showError(error);
    return undefined;
  } finally {
    if (button && button.isConnected) {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      const now = document.activeElement;
      if (focused && (!now || now === document.body)) button.focus();
    }
  }
}

// Runs a write from a button, as act does: "done"; "unconfirmed" when the
// server applied it but its disk did not confirm it (it holds all the same, so
// the page must show it as done, from the server's state); null when it was
// refused, which has been told and changed nothing. `then(outcome)` runs for
// an applied write while the button is still busy, so that the page shows the
// write's effect before the button can be pressed again.
export async function write(button, action, then = null) {
  let outcome = null;
  await act(button, async () => {
    try {
      await action();
      outcome = 'done';
    } catch (error) {
      if (!isUnconfirmed(error)) throw error;
      outcome = 'unconfirmed';
    }
    if (then) await then(outcome);
  });
  return outcome;
}

// The notice of a write that was applied: `text` names what was done and to
// whom; an unconfirmed one also says that it may not survive a crash.
export function showApplied(outcome, text) {
  if (outcome === 'unconfirmed') notify('warning', `${text} ${unconfirmedSequel}`);
  else showDone(text);
}

// A modal form; resolves with the form's values, or null when cancelled.
// `validate(values)` may refuse them before anything is sent: it returns
// {field, message} (or null), and the dialog stays open with the sentence
// under that field.
// A dialog whose confirmation cannot be taken back (`danger`, or `careful`
// for one that gives or takes rights or lifts a ban) never starts on its
// confirm button, and Enter in one of its fields does not confirm it: a key
// pressed twice out of habit must not ban, kick, grant or lift. It opens on
// its first field, else on Cancel. When it closes, the focus goes back to the control that opened it.
export function dialog({ title, text, fields = [], confirm = 'OK', danger = false, careful = danger,
  validate = null }) {
  const opener = document.activeElement;
  return new Promise((resolve) => {
    const inputs = fields.map((field) => {
      const id = `dlg-${field.name}`;
      const error = h('p', { class: 'form-error', id: `${id}-error`, role: 'alert', hidden: true });
      const input = h('input', { id, name: field.name, type: field.type || 'text', maxlength: field.maxlength || 500,
        placeholder: field.placeholder, min: field.min, 'aria-describedby': `${id}-error${field.hint ? ` ${id}-hint` : ''}` });
      return { field, input, error, row: h('div', { class: 'field' }, h('label', { for: id }, field.label), input,
        field.hint ? h('small', { id: `${id}-hint` }, field.hint) : null, error) };
    });
    const cancel = h('button', { type: 'button', class: 'secondary' }, 'Cancel');
    const ok = h('button', { type: 'submit', class: danger ? 'danger' : '' }, confirm);
    // The panel's own sentences replace the browser's validation bubbles.
    const form = h('form', { method: 'dialog', novalidate: true },
      h('h2', { id: 'dlg-title' }, title), text ? h('p', {}, text) : null,
      inputs.map((i) => i.row), h('div', { class: 'actions' }, cancel, ok));
    const box = h('dialog', { 'aria-labelledby': 'dlg-title' }, form);
    let result = null;
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const values = Object.fromEntries(inputs.map((i) => [i.field.name, i.input.value]));
      const refusal = validate ? validate(values) : null;
      for (const i of inputs) {
        const mine = refusal && refusal.field === i.field.name;
        i.error.hidden = !mine;
        i.error.textContent = mine ? refusal.message : '';
        if (mine) i.input.setAttribute('aria-invalid', 'true');
        else i.input.removeAttribute('aria-invalid');
      }
      if (refusal) {
        const field = inputs.find((i) => i.field.name === refusal.field);
        if (field) field.input.focus();
        return;
      }
      result = values;
      box.close();
    });
    cancel.addEventListener('click', () => box.close());
    if (careful) {
      form.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && event.target instanceof HTMLInputElement) event.preventDefault();
      });
    }
    box.addEventListener('close', () => {
      box.remove();
      if (opener instanceof HTMLElement && opener.isConnected && opener !== document.body) {
        opener.focus();
      }
      resolve(result);
    });
    document.body.append(box);
    box.showModal();
    let first = ok;
    if (inputs[0]) first = inputs[0].input;
    else if (careful) first = cancel;
    first.focus();
  });
}

// The server writes times without an offset; they are UTC.
export function parseServerTime(text) {
  if (!text) return null;
  const withZone = /[zZ]|[+-]\d\d:\d\d$/.test(text) ? text : `${text}Z`;
  const date = new Date(withZone);
  return Number.isNaN(date.getTime()) || date.getUTCFullYear() < 2 ? null : date;
}

// The browser's time zone, in which the panel shows every time: its name and
// its offset from UTC now.
export function zoneText(date = new Date()) {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local time';
  const minutes = -date.getTimezoneOffset();
  const sign = minutes < 0 ? '−' : '+';
  const pad = (n) => String(Math.floor(Math.abs(n))).padStart(2, '0');
  return `${zone}, UTC${sign}${pad(minutes / 60)}:${pad(minutes % 60)}`;
}

export function formatTime(text, never = '—') {
  const date = parseServerTime(text);
  return date ? date.toLocaleString() : never;
}

export function formatDuration(totalSeconds) {
  let s = Math.max(0, Math.floor(totalSeconds));
  const days = Math.floor(s / 86400);
  s -= days * 86400;
  const hours = Math.floor(s / 3600);
  s -= hours * 3600;
  const minutes = Math.floor(s / 60);
  s -= minutes * 60;
  const parts = [];
  if (days) parts.push(`${days} d`);
  if (days || hours) parts.push(`${hours} h`);
  if (days || hours || minutes) parts.push(`${minutes} min`);
  parts.push(`${s} s`);
  return parts.join(' ');
}

// A time as a datetime-local input writes it (local time, to the minute).
export function localInputTime(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:`
    + `${pad(date.getMinutes())}`;
}

export const guidPattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
