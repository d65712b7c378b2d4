// Every call of the web API goes through here, so that refusals always arrive
// as an ApiError the pages can show and a lost session always reaches sign-in.

export class ApiError extends Error {
  // `sessionEnded`: on a 401, the server's word for why it no longer takes
  // the session ("absent", "expired", "unreadable", "account"), when it says.
  // `timedOut`: no answer came within the caller's timeout (status 0).
  constructor(status, code, retryAfter, detail, sessionEnded = null, timedOut = false) {
    super(code || `HTTP ${status}`);
    this.status = status;
    this.timedOut = timedOut;
    this.code = code;
    this.retryAfter = retryAfter;
    this.detail = detail;
    this.sessionEnded = sessionEnded;
  }
}

let sessionLost = () => {};

// Called once by the shell: what to do when the server no longer knows us;
// the handler is given the 401's ApiError.
export function onSessionLost(handler) {
  sessionLost = handler;
}

let forbidden = () => {};

// Called once by the shell: what to do when the server refuses a right the
// panel thought we held (it may have been taken away meanwhile).
export function onForbidden(handler) {
  forbidden = handler;
}

// The error record is {"code":...} from most handlers and {"Code":...} from
// the rate limiter and a few refusals; both are read.
function errorCode(data) {
  if (!data || typeof data !== 'object') return null;
  if (typeof data.code === 'string') return data.code;
  if (typeof data.Code === 'string') return data.Code;
  return null;
}

function errorDetail(data) {
  if (!data || typeof data !== 'object') return null;
  if (typeof data.detail === 'string') return data.detail;
  if (typeof data.title === 'string') return data.title;
  return null;
}

// options.expect401: a 401 is an answer the caller handles (the start-up "me").
// options.timeoutMs: no answer within that long counts as a server that
// cannot be reached.
export async function api(method, path, body, options = {}) {
  const init = { method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
  if (options.timeoutMs) init.signal = AbortSignal.timeout(options.timeoutMs);
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, null, null, String(e && e.message ? e.message : e), null,
      !!e && e.name === 'TimeoutError');
  }
  const text = await response.text().catch(() => '');
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (response.ok) return data;
  const error = new ApiError(response.status, errorCode(data), response.headers.get('Retry-After'),
    errorDetail(data), response.headers.get('X-Session-Ended'));
  if (response.status === 401 && !options.expect401) sessionLost(error);
  if (response.status === 403) forbidden();
  throw error;
}

export const get = (path, options) => api('GET', path, undefined, options);
export const post = (path, body) => api('POST', path, body);
export const put = (path, body) => api('PUT', path, body);
export const del = (path) => api('DELETE', path);
