// The helpers that load on demand, each as its own chunk.
export const windowApi = () => import("./window");
export const notifyApi = () => import("./notify");
export const openerApi = () => import("./opener");
export const notify = (title: string, body: string) => notifyApi().then((m) => m.notify(title, body)).catch(() => {});
export const openUrl = (url: string, fallback = true) => openerApi().then((m) => m.openUrl(url, fallback)).catch(() => {});
