// Node 20 (the machines' node) lacks Map.groupBy, which Vitest's failure report uses.
if (typeof Map.groupBy !== "function") {
  Map.groupBy = function groupBy(items, key) {
    const m = new Map();
    let i = 0;
    for (const item of items) {
      const k = key(item, i++);
      if (!m.has(k)) m.set(k, []);
      m.get(k).push(item);
    }
    return m;
  };
}
