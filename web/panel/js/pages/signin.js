// Sign-in: the server sends the browser to the sign-on provider and back.

import { get } from '../api.js';
import { describeSignInError } from '../errors.js';
import { h } from '../ui.js';

const kProviderRecheckMs = 5000;
const kProviderUnavailable = 'Auth.ProviderUnavailable';

export function signInLink(text = 'Sign in') {
  return h('a', { class: 'button', href: '/api/auth/login', id: 'sign-in' }, text);
}

// Says in `slot` that the sign-on provider cannot be reached, as soon as the
// page shows, instead of only once Sign in was clicked; keeps asking every few
// seconds for as long as the page shows, so that a provider that goes away
// while the page is open is told as well, and says when it can be reached
// again. `said`: the page already says it cannot (the sign-in came back with
// that reason). Stops once the slot has left the page.
export function watchProvider(slot, said = false) {
  let told = said;
  const check = async () => {
    if (!slot.isConnected) return;
    let answer = null;
    try {
      answer = await get('/api/auth/provider');
    } catch {
      // The server itself did not answer; clicking Sign in tells the rest.
    }
    if (!slot.isConnected) return;
    if (answer && answer.reachable === false && !told) {
      slot.setAttribute('role', 'alert');
      slot.className = 'form-error';
      slot.textContent = describeSignInError(kProviderUnavailable);
      slot.hidden = false;
      told = true;
    } else if (answer && answer.reachable !== false && told) {
      slot.setAttribute('role', 'status');
      slot.className = 'form-ok';
      slot.textContent = 'The sign-in provider can be reached again: you can sign in now.';
      slot.hidden = false;
      told = false;
    }
    setTimeout(check, kProviderRecheckMs);
  };
  check();
}

// `reason`: the code the last sign-in came back with, when `message` tells it.
export function renderSignIn(area, message, reason = null) {
  const said = reason === kProviderUnavailable;
  const shown = message ? h('p', { class: 'form-error', role: 'alert', id: 'signin-message' }, message) : null;
  const provider = said && shown ? shown : h('p', { id: 'signin-provider', hidden: true });
  area.append(h('section', { class: 'card narrow', 'aria-labelledby': 'signin-title' },
    h('h1', { id: 'signin-title' }, 'Sign in'),
    shown, provider === shown ? null : provider,
    h('p', {}, 'Administrators sign in through the server’s sign-on provider.'),
    signInLink('Sign in with the sign-on provider')));
  watchProvider(provider, said);
}
