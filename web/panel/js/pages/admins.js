// Administrators: their permissions, the superuser role, adding and removing.
// The server's rules are shown before they refuse: nobody changes their own
// rights, a superuser's permissions are all five and fixed, and only a
// superuser gives or takes the superuser role.

import { del, get, post, put } from '../api.js';
import { describe } from '../errors.js';
import { permissionList, session } from '../session.js';
import { clear, dialog, formError, formatTime, guidPattern, h, refocusRow, showApplied, write } from '../ui.js';

export function renderAdmins(area) {
  let stopped = false;
  let loads = 0;
  const rows = h('tbody', { id: 'admins-rows' });
  const problem = h('div', { id: 'admins-error' });
  const guid = h('input', { id: 'admin-add-guid', name: 'guid', maxlength: 36, required: true,
    placeholder: '00000000-0000-0000-0000-000000000000', autocomplete: 'off', 'aria-describedby': 'admin-add-hint' });
  const addErrors = h('div');
  const addButton = h('button', { type: 'submit', id: 'admin-add' }, 'Add administrator');
  const addForm = h('form', { class: 'inline-form', 'aria-labelledby': 'admin-add-title' },
    h('h2', { id: 'admin-add-title' }, 'Add an administrator'),
    h('div', { class: 'field grow' }, h('label', { for: 'admin-add-guid' }, 'Player or account ID'), guid,
      h('small', { id: 'admin-add-hint' }, 'The new administrator may manage administrators; give further permissions below.')),
    h('div', { class: 'actions' }, addButton), addErrors);

  area.append(h('h1', {}, 'Administrators'), problem,
    h('div', { class: 'table-wrap' }, h('table', { class: 'list admins' },
      h('caption', { class: 'visually-hidden' }, 'Administrators and their permissions'),
      h('thead', {}, h('tr', {}, ['Administrator', 'Role', 'Last sign-in', 'Permissions', 'Actions']
        .map((t) => h('th', { scope: 'col' }, t)))), rows)),
    h('section', { class: 'card' }, addForm));

  async function load() {
    clear(problem);
    const mine = ++loads;
    let users;
    try {
      users = await get('/api/users');
    } catch (error) {
      if (!stopped && mine === loads) problem.append(h('p', { class: 'form-error', role: 'alert' }, `The administrators could not be listed: ${describe(error)}`));
      return undefined;
    }
    if (stopped || mine !== loads) return undefined;
    clear(rows);
    for (const user of users) rows.append(row(user));
    return users;
  }

  const rowOf = (subject) => [...rows.querySelectorAll('tr[data-subject]')].find((r) => r.dataset.subject === subject);

  function row(user) {
    const me = session.me;
    const self = user.subjectId === me.subjectId;
    const name = user.username;
    const path = `/api/users/${encodeURIComponent(user.subjectId)}`;
    let rule = null;
    if (self) rule = 'You cannot change your own permissions.';
    else if (user.isSuperuser) rule = 'A superuser holds every permission.';
    const boxes = permissionList.map((p) => {
      const id = `perm-${user.id}-${p.name.replace('.', '-')}`;
      const box = h('input', { type: 'checkbox', id, checked: user.permissions.includes(p.name), disabled: !!rule,
        dataset: { permission: p.name } });
      box.addEventListener('change', async () => {
        const chosen = permissionList.map((q) => q.name).filter((n) =>
          tr.querySelector(`input[data-permission="${n}"]`).checked);
        const granted = box.checked;
        const outcome = await write(null, () => put(`${path}/permissions`, { permissions: chosen }));
        if (!outcome) {
          box.checked = !granted;
          return;
        }
        user.permissions = chosen;
        const text = `${name}: ${p.label} ${granted ? 'granted' : 'revoked'}.`;
        if (outcome === 'unconfirmed') {
          // Held by the server all the same: the rows show what it holds now,
          // and the keyboard stays on this box.
          const focused = document.activeElement === box;
          await load();
          const again = document.getElementById(id);
          if (focused && again) again.focus();
        }
        showApplied(outcome, text);
      });
      return h('li', {}, box, h('label', { for: id }, p.label, h('span', { class: 'mono small' }, p.name)));
    });
    const actions = h('div', { class: 'actions-cell' });
    if (me.isSuperuser && !self) {
      const text = user.isSuperuser ? 'Remove superuser role' : 'Make superuser';
      const b = h('button', { type: 'button', class: 'secondary', 'aria-label': `${text}: ${name}`,
        dataset: { action: 'superuser' } }, text);
      b.addEventListener('click', async () => {
        // Either way a right changes hands: the dialog opens on Cancel.
        const yes = await dialog({ title: `${text} for ${name}?`, confirm: text, careful: true,
          text: user.isSuperuser
            ? 'Their row shows all five permissions because the role holds them all. Without the role they keep '
              + 'only the permissions given to them as an administrator; the panel names them once the role is gone.'
            : 'A superuser holds every permission and can manage other superusers.' });
        if (!yes) return;
        const wasSuperuser = user.isSuperuser;
        const change = () => put(`${path}/superuser`, { isSuperuser: !wasSuperuser });
        const outcome = await write(b, change, async (applied) => {
          const users = await load();
          let kept = '';
          if (wasSuperuser && users) {
            const now = users.find((u) => u.subjectId === user.subjectId);
            const labels = now ? permissionList.filter((p) => now.permissions.includes(p.name)).map((p) => p.label) : [];
            kept = labels.length ? ` They keep: ${labels.join(', ')}.` : ' They keep no permission.';
          }
          showApplied(applied, `${name} is ${wasSuperuser ? 'no longer a superuser' : 'now a superuser'}.${kept}`);
          refocusRow(rowOf(user.subjectId), ['superuser']);
        });
        if (!outcome && b.isConnected) b.focus();
      });
      actions.append(b);
    }
    if (!self && !user.isSuperuser) {
      const b = h('button', { type: 'button', class: 'danger', 'aria-label': `Remove administrator: ${name}`,
        dataset: { action: 'remove' } }, 'Remove');
      b.addEventListener('click', async () => {
        const yes = await dialog({ title: `Remove ${name}?`, danger: true, confirm: 'Remove',
          text: 'They lose every permission and are signed out.' });
        if (!yes) return;
        const outcome = await write(b, () => del(`${path}/admin`), async (applied) => {
          await load();
          showApplied(applied, `${name} is no longer an administrator.`);
          refocusRow(rowOf(user.subjectId), ['remove']);
        });
        if (!outcome && b.isConnected) b.focus();
      });
      actions.append(b);
    }
    if (!actions.firstChild) actions.append(h('span', { class: 'muted' }, self ? 'This is you.' : '—'));
    const tr = h('tr', { dataset: { subject: user.subjectId } },
      h('td', { 'data-label': 'Administrator' }, h('div', { class: 'name' }, name, self ? ' (you)' : ''),
        h('div', { class: 'mono small' }, user.subjectId), user.isActive ? null : h('span', { class: 'badge banned' }, 'disabled')),
      h('td', { 'data-label': 'Role' }, user.isSuperuser ? h('span', { class: 'badge super' }, 'superuser') : 'administrator'),
      h('td', { 'data-label': 'Last sign-in' }, formatTime(user.lastLoginAt, 'never')),
      h('td', { 'data-label': 'Permissions' },
        h('fieldset', { class: 'perms' }, h('legend', { class: 'visually-hidden' }, `Permissions of ${name}`),
          h('ul', { class: 'plain' }, boxes)), rule ? h('small', { class: 'muted' }, rule) : null),
      h('td', { 'data-label': 'Actions' }, actions));
    return tr;
  }

  addForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const value = guid.value.trim();
    if (!guidPattern.test(value)) {
      formError(addErrors, 'Enter the ID as 32 hexadecimal digits in the form 8-4-4-4-12.');
      guid.focus();
      return;
    }
    clear(addErrors);
    const subject = value.toLowerCase();
    const outcome = await write(addButton, () => post(`/api/users/${encodeURIComponent(subject)}/admin`));
    if (outcome) {
      guid.value = '';
      const users = await load();
      const added = users && users.find((u) => u.subjectId === subject);
      const who = added && added.username !== subject ? `${added.username} (${subject})` : subject;
      showApplied(outcome, `${who} is now an administrator and may manage administrators.`);
    }
  });

  load();
  return () => {
    stopped = true;
  };
}
