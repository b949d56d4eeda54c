// The one way the daemon token enters the page. A plain script (no module, no
// imports): the desktop shell embeds it in its window's start-up script, the
// end-to-end tests add it before the page's own scripts, and bootstrap.ts
// bundles it for a plain browser. It defines window.__velmarInstallToken(token),
// which wraps window.fetch once; later calls only replace the token.
//
// The header goes only to the page's own origin, so a fetch to any other host
// or port never sees the token; a header the caller set itself (any case)
// wins; headers carried by a Request object are kept.
(
  /** @param {Window} w */ function (w) {
    "use strict";
    if (!w || typeof w.__velmarInstallToken === "function") return;

    var HEADER = "X-Velmar-Local-Token";
    var state = { token: "", wrapped: false };

    /** @param {unknown} input */
    function targetUrl(input) {
      try {
        if (typeof Request !== "undefined" && input instanceof Request) return new URL(input.url);
        return new URL(String(input), w.location.href);
      } catch {
        return null;
      }
    }

    /** @param {unknown} input */
    function sameOrigin(input) {
      var url = targetUrl(input);
      return url !== null && url.origin === w.location.origin;
    }

    function wrap() {
      var original = w.fetch.bind(w);
      /**
       * @param {RequestInfo | URL} input
       * @param {RequestInit} [init]
       */
      function velmarFetch(input, init) {
        var options = init || {};
        if (state.token === "" || !sameOrigin(input)) return original(input, init);
        var isRequest = typeof Request !== "undefined" && input instanceof Request;
        var source =
          options.headers !== undefined ? options.headers : isRequest ? /** @type {Request} */ (input).headers : undefined;
        var headers = new Headers(source);
        if (!headers.has(HEADER)) headers.set(HEADER, state.token);
        var copy = Object.assign({}, options, { headers: headers });
        return original(input, copy);
      }
      w.fetch = velmarFetch;
    }

    /** @param {unknown} token */
    w.__velmarInstallToken = function (token) {
      state.token = typeof token === "string" ? token.trim() : "";
      if (!state.wrapped) {
        wrap();
        state.wrapped = true;
      }
      w.__VELMAR_DAEMON_TOKEN_PRESENT__ = state.token !== "";
    };
  }
)(typeof window !== "undefined" ? window : /** @type {Window} */ (/** @type {unknown} */ (undefined)));
