// Reports what Node's own URL and URLSearchParams make of a list of inputs, so that the
// C++ parser can be held against them field by field.
//
//   node url-oracle.js url  <inputs.json>   entries are "input" or ["input", "base"]
//   node url-oracle.js form <inputs.json>   entries are form bodies
//
// Prints one JSON object: {"node": <version>, "results": [...]} with one result per entry.
'use strict';

const fs = require('fs');

const [mode, file] = process.argv.slice(2);
const entries = JSON.parse(fs.readFileSync(file, 'utf8'));

const fields = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search',
  'hash', 'origin'];

function parseUrl(entry) {
  const [input, base] = Array.isArray(entry) ? entry : [entry];
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
  return Object.fromEntries(fields.map((field) => [field, url[field]]));
}

function parseForm(body) {
  // The constructor drops one leading "?", which the form parser itself keeps.
  const params = new URLSearchParams('?' + body);
  return { pairs: [...params], serialized: params.toString() };
}

let results;
if (mode === 'url') results = entries.map(parseUrl);
else if (mode === 'form') results = entries.map(parseForm);
else {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(2);
}
process.stdout.write(JSON.stringify({ node: process.version, results }));
