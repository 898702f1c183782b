/* build.js -- what a build tells the demo page about its server. This copy,
 * in the source tree, knows no build, so the page takes the default port;
 * every build writes its own copy of the page (build/web/) with a build.js
 * that names the port its server listens on. */
window.WS_BUILD = {};
