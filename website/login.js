// The dashboard's login: asks the engine for its login scheme, hashes the password with the
// site's zmSitePasswordHash when a validator checks passwords, posts the login and proves
// the new session with a second request that carries it; logs the session out again.
"use strict";

// The login this page made and its session ids (the proof below renews the session, and the
// first id stays valid beside the new one); without cookies an id travels in the requests.
var zmSession = null;

function zmHexOfText(text) {
  var bytes = new TextEncoder().encode(text);
  var hex = "";
  for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
  return hex;
}

// A stale session cookie gets 424 under "/Zembrel/"; that reply clears the cookies, so
// the request is sent once more without them.
function zmFetchJSON(url, options) {
  return fetch(url, options).then(function (r) {
    return r.status === 424 ? fetch(url, options) : r;
  }).then(function (r) { return r.json(); });
}

function zmMonitorGet(query) {
  return zmFetchJSON("/Zembrel/monitor?" + query, {credentials: "same-origin", cache: "no-store"});
}

// Form-encoded POST: the credential never appears in a URL.
function zmMonitorPost(fields) {
  var body = Object.keys(fields).map(function (k) {
    return encodeURIComponent(k) + "=" + encodeURIComponent(fields[k]);
  }).join("&");
  return zmFetchJSON("/Zembrel/monitor", {
    method: "POST", credentials: "same-origin", cache: "no-store",
    headers: {"Content-Type": "application/x-www-form-urlencoded"}, body: body
  });
}

function zmLoadSiteFunctions() {
  if (typeof zmSitePasswordHash === "function" && window.zmSiteFunctionsLoaded)
    return Promise.resolve();
  return new Promise(function (resolve, reject) {
    var script = document.createElement("script");
    script.src = "/config/zmSiteDashboardFunctions.js";
    script.onload = function () { window.zmSiteFunctionsLoaded = true; resolve(); };
    script.onerror = function () { reject(new Error("site functions did not load")); };
    document.head.appendChild(script);
  });
}

function zmShow(id, text) {
  var node = document.getElementById(id);
  if (node) node.textContent = text;
}

// Logs user in with password; resolves with the login reply, shown on the page.
function zmLogin(user, password) {
  zmShow("status", "logging in");
  var fields = {q: "login", user: user};
  return zmMonitorGet("q=loginscheme").then(function (scheme) {
    if (!scheme.validation) return null;
    return zmLoadSiteFunctions().then(function () {
      return zmMonitorGet("q=gentoken");
    }).then(function (token) {
      var secret = zmSitePasswordHash(password, token.challenge);
      if (secret === null || secret === undefined)
        throw new Error("this site's password hashing gave nothing");
      fields.c = zmHexOfText(token.challenge + "|" + secret);
    });
  }).then(function () {
    return zmMonitorPost(fields);
  }).then(function (reply) {
    if (reply.rc !== 0) {
      zmShow("status", "login failed");
      return reply;
    }
    zmSession = {user: reply.user, zsids: [reply.zsid]};
    zmShow("status", "logged in");
    zmShow("user", reply.user);
    zmShow("zsid", reply.zsid);
    zmShow("crews", reply.crews.join(", "));
    zmShow("access", "jnotes " + reply.access.jnotes + ", bnotes " + reply.access.bnotes);
    return zmProveSession(reply).then(function () { return reply; });
  }).catch(function (error) {
    zmShow("status", "login error: " + error.message);
  });
}

// A renewal without credentials succeeds only for a live session of this login.
function zmProveSession(reply) {
  return zmMonitorPost({q: "login", user: reply.user, zsid: reply.zsid}).then(function (again) {
    if (again.rc === 0 && zmSession && again.zsid) zmSession.zsids.push(again.zsid);
    zmShow("session", again.rc === 0 ? "session of " + again.user + " verified"
                                     : "session not verified");
  });
}

function zmLoginForm(event) {
  event.preventDefault();
  zmLogin(document.getElementById("login-user").value,
          document.getElementById("login-password").value);
}

// Ends the sessions this page logged in (or the one its cookie names); the replies expire
// both cookies.
function zmLogout() {
  var ids = zmSession ? zmSession.zsids : [null];
  var user = zmSession ? zmSession.user : null;
  var done = Promise.resolve(null);
  ids.forEach(function (zsid) {
    done = done.then(function (last) {
      var fields = {q: "logout"};
      if (user) fields.user = user;
      if (zsid) fields.zsid = zsid;
      return zmMonitorPost(fields).then(function (reply) {
        return last && last.rc !== 0 ? last : reply;
      });
    });
  });
  return done.then(function (reply) {
    zmSession = null;
    zmShow("status", reply.rc === 0 ? "logged out" : "logout failed");
    ["user", "zsid", "crews", "access", "session"].forEach(function (id) { zmShow(id, ""); });
    return reply;
  }).catch(function (error) {
    zmShow("status", "logout error: " + error.message);
  });
}
