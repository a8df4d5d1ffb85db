// The one way the page reaches the native side: `invoke(name, args)` and `listen(name, handler)`.
// The window and the test server each install their transport here before the page starts;
// unit tests install a fake.

let current = null;

export function installBridge(bridge) {
  current = bridge;
}

export function bridge() {
  if (!current) throw new Error("没有可用的应用桥接");
  return current;
}
