// Every error code the server can answer with, in words for the operator.

const messages = {
  'Players.NotFound': 'That player is not known to this server (or is not on that list).',
  'Users.CannotDeleteSelf': 'You cannot remove your own administrator account.',
  'Users.CannotDeleteSuperuser': 'A superuser cannot be removed; take the superuser role away first.',
  'Users.CannotModifyOwnPermissions': 'You cannot change your own permissions.',
  'Users.PermissionsRequired': 'The list of permissions is missing.',
  'Users.InvalidPermissions': 'One of the permissions is not a permission this server knows.',
  'Users.CannotModifySuperuserPermissions':
    'A superuser holds every permission; take the superuser role away first to change them.',
  'Users.RequiresSuperuser': 'Only a superuser can give or take the superuser role.',
  'Users.CannotModifyOwnSuperuser': 'You cannot change your own superuser role.',
  'Setup.AlreadyInitialized': 'Setup is already finished: an administrator exists. Sign in instead.',
  'Setup.InvalidPin': 'That PIN is wrong. Use the six digits from the server console’s line “Admin setup PIN”.',
  'Settings.KeyRequired': 'The setting’s name is missing.',
  'Settings.ValueRequired': 'The setting’s value is missing.',
  'Settings.UnknownKey': 'This server does not know that setting.',
  'Settings.InvalidValue': 'That value is not allowed for this setting.',
  'RateLimit.Exceeded': 'Too many attempts.',
  'Server.NotDurable':
    'Done and in force now, but the server’s disk did not confirm it was saved: it may be lost if the '
    + 'machine crashes. The server’s log says what failed.',
  'Server.DiskFull':
    'Nothing was saved: the server’s disk is full. Free space on the server, then try again.',
  'Server.WriteFailed':
    'Nothing was saved: the server’s disk refused the write. The server’s log says what failed; try '
    + 'again once it is mended.',
  'Server.ReadFailed':
    'The server could not read its data from its disk; nothing was changed. The server’s log says what '
    + 'failed; try again.',
  'Auth.MissingParams': 'The sign-on provider sent the browser back without a sign-in code.',
  'Auth.InvalidState':
    'The sign-in attempt expired or was started in another browser. Start the sign-in again.',
  'Auth.TokenExchangeFailed': 'The server could not get the sign-in from the sign-on provider.',
  'Auth.InvalidIdToken': 'The sign-on provider’s answer could not be verified.',
  'Auth.UserNotFound':
    'Your account is not an administrator of this server. Ask an administrator to add you.',
  'Auth.AccountDisabled': 'Your administrator account is disabled.',
  'Auth.ProviderUnavailable':
    'The sign-in provider cannot be reached yet, so signing in is not possible right now. The server keeps '
    + 'trying: sign in again in a few seconds. If it stays so, the server’s log says what failed.',
};

const byStatus = {
  0: 'The server could not be reached. Check the connection and try again.',
  400: 'The server refused the request as malformed.',
  401: 'Your session has ended. Sign in again.',
  403: 'You do not have the permission for this.',
  404: 'Not found: it may have been removed meanwhile.',
  409: 'That conflicts with the server’s current state.',
  429: 'Too many attempts.',
  500: 'The server failed to do this. Its log has the details.',
  503: 'The server is busy and did not take the request. Try again.',
};
const unanswered = 'The server did not answer in time. Check the connection and try again.';

function retryText(error) {
  const seconds = Number.parseInt(error.retryAfter, 10);
  return Number.isFinite(seconds) ? ` Try again in ${seconds} second${seconds === 1 ? '' : 's'}.` : ' Try again later.';
}

// The sentence for an ApiError (or any thrown value). A request that got no
// answer says so in words only: the browser's own reason ("Failed to fetch")
// tells the operator nothing more.
export function describe(error) {
  if (!error || typeof error !== 'object' || !('status' in error)) {
    return `Something went wrong in the panel: ${error && error.message ? error.message : error}`;
  }
  if (error.status === 0) return error.timedOut ? unanswered : byStatus[0];
  let text = (error.code && messages[error.code]) || byStatus[error.status] ||
    `The server answered with status ${error.status}.`;
  if (error.status === 429) text += retryText(error);
  if (error.code) text += ` (${error.code})`;
  else if (error.detail) text += ` (${error.detail})`;
  return text;
}

// The server applied the write and it holds now, but the disk did not confirm
// it: a success that may not survive a crash, never a refusal.
export const isUnconfirmed = (error) => !!error && error.status === 500 && error.code === 'Server.NotDurable';

// What follows the sentence of a write that is in force but unconfirmed.
export const unconfirmedSequel = 'It is in force now, but the server’s disk did not confirm it was saved: it may be '
  + 'lost if the machine crashes. The server’s log says what failed. (Server.NotDurable)';

// The sign-in callback's "/login?error=..." reason: one of our codes or the
// authority's own text.
export function describeSignInError(reason) {
  if (messages[reason]) return `${messages[reason]} (${reason})`;
  return `The sign-on provider refused the sign-in: ${reason}`;
}
