// The page's start, in its order: smooth scrolling, the shell, the language, the controllers and
// handlers, then the timers, the events and the first full refresh.

import { installBridge } from "./frame/bridge.js";
import { dialogKeyHandler, installConfirmation } from "./frame/dialogs.js";
import { refreshHooks, startLiveState } from "./frame/refresh.js";
import { installNavigation, writeShell } from "./frame/shell.js";
import { installSmoothScroll } from "./frame/smooth_scroll.js";
import { installTheme } from "./frame/theme.js";
import { installLanguageControls, settleLanguage } from "./i18n/locale_setup.js";
import { observeTranslations } from "./i18n/runtime.js";

export const APP_MISSING_TEXT = "#app not found";

// Hooks of the views' own start: what the first view shows (the connection-feedback panel, the
// update notice, the overview's controllers, the header's controls); and what each disposes of when
// the page goes for good. A view the first view does not draw is set up when it is first needed
// (`setUpWhenNeeded`).
export const startHooks = { setUp: [], dispose: [] };

export function startPage({ bridge } = {}) {
  if (bridge) installBridge(bridge);
  const disposeScroll = installSmoothScroll();

  const app = document.getElementById("app");
  if (!app) throw new Error(APP_MISSING_TEXT);
  app.hidden = true;
  document.documentElement.dataset.view = "overview";
  writeShell(app);
  const stopObserving = observeTranslations(app);
  installLanguageControls();
  settleLanguage();

  for (const setUp of startHooks.setUp) setUp();
  installTheme();
  installNavigation(app);
  installConfirmation();
  document.addEventListener("keydown", dialogKeyHandler(() => refreshHooks.closeNodeDetails?.()));

  startLiveState();

  window.addEventListener("pagehide", () => {
    disposeScroll();
    stopObserving();
    for (const dispose of startHooks.dispose) dispose();
  });
}
