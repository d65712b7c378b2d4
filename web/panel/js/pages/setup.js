// First run: no administrator exists yet. The PIN printed on the server's
// console opens the setup; the next sign-in becomes the first superuser.

import { post } from '../api.js';
import { describe } from '../errors.js';
import { clear, formError, h } from '../ui.js';
import { signInLink, watchProvider } from './signin.js';

// A sign-in fails while the sign-on provider cannot be reached: each step
// says so before it is taken.
function providerSlot(said = false) {
  const slot = h('p', { id: 'signin-provider', hidden: true });
  queueMicrotask(() => watchProvider(slot, said));
  return slot;
}

function pinStep(card, message, reason) {
  const errors = h('div', { id: 'pin-errors' });
  const input = h('input', { id: 'setup-pin', name: 'pin', inputmode: 'numeric', autocomplete: 'one-time-code',
    required: true, maxlength: 64, 'aria-describedby': 'pin-hint pin-errors' });
  const submit = h('button', { type: 'submit', id: 'verify-pin' }, 'Verify PIN');
  // The panel's own sentence for an empty PIN, not the browser's bubble.
  const form = h('form', { id: 'pin-form', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'setup-pin' }, 'Setup PIN'), input,
      h('small', { id: 'pin-hint' }, 'The six digits on the server console’s line “No admin users found. Admin setup PIN: …”. '
        + 'The server allows 10 wrong PINs in all; after them each wrong PIN pauses every PIN check (15 s, then 30 s, '
        + 'then 60 s), and the 100th locks setup until the server restarts.')),
    errors, h('div', { class: 'actions' }, submit));
  if (message) formError(errors, message);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const pin = input.value.trim();
    if (!pin) {
      formError(errors, 'Enter the PIN first.');
      input.focus();
      return;
    }
    submit.disabled = true;
    try {
      await post('/api/setup/verify-pin', { pin });
      signInStep(card);
    } catch (error) {
      if (error.code === 'Setup.AlreadyInitialized') {
        formError(errors, `${describe(error)} Reload the page to sign in.`);
      } else {
        formError(errors, describe(error));
      }
      input.select();
      input.focus();
    } finally {
      if (submit.isConnected) submit.disabled = false;
    }
  });
  card.append(providerSlot(reason === 'Auth.ProviderUnavailable'),
    h('p', {}, 'This server has no administrator yet. Enter the setup PIN to become its first administrator.'),
    form);
  input.focus();
}

function signInStep(card) {
  clear(card);
  card.append(h('h1', { id: 'setup-title' }, 'First run'),
    h('p', { role: 'status', id: 'pin-accepted' }, 'PIN accepted.'), providerSlot(),
    h('p', {}, 'Now sign in through the sign-on provider within ten minutes. The account you sign in with becomes '
      + 'the superuser, holding every permission.'),
    signInLink('Sign in and become the superuser'));
  card.querySelector('a').focus();
}

// `reason`: the code the last sign-in came back with, when `message` tells it.
export function renderSetup(area, message, reason = null) {
  const card = h('section', { class: 'card narrow', 'aria-labelledby': 'setup-title' },
    h('h1', { id: 'setup-title' }, 'First run'));
  area.append(card);
  pinStep(card, message, reason);
}
