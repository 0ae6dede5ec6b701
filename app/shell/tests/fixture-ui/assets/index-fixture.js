// A stand-in page for the shell's own tests: it records the app events it
// receives and shows that it ran.
const events = [];
const channels = {};
window.__j8_native = {
  event(name, payload) {
    events.push({ name, payload });
    document.getElementById("events").textContent = JSON.stringify(events);
  },
  channel(id, index, message) {
    (channels[id] ||= []).push({ index, message });
  },
};
window.__j8_test = { events, channels };
document.getElementById("root").innerHTML = '<h1 id="title">J8 Remote</h1><pre id="events">[]</pre>';
document.documentElement.dataset.ready = "yes";
console.log("fixture page ran; style sheets: " + document.styleSheets.length);
