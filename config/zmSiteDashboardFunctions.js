// Site functions of the dashboard. A site may put its own copy of this file in its
// configuration directory; the engine serves that one instead.

// The secret a login sends for password p and the challenge text c from "gentoken": a
// marker character, then for each UTF-8 byte of p the two hexadecimal digits of that byte
// XOR the challenge byte at the same place. Null when p is longer than c, which the engine
// could not restore.
function zmSitePasswordHash(p, c) {
  var bytes = new TextEncoder().encode(p);
  if (bytes.length > c.length) return null;
  var secret = "x";
  for (var i = 0; i < bytes.length; i++) {
    var x = bytes[i] ^ c.charCodeAt(i);
    secret += (x < 16 ? "0" : "") + x.toString(16);
  }
  return secret;
}
