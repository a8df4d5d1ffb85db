// The working views; importing this registers them with the frame before the page starts.

import "./proxy_control.js";
import "./diagnostics.js";
import "./logs.js";
import "./settings.js";
// After the settings view: the update panel goes after its form.
import "./update.js";
import "./profiles.js";
import "./connections.js";
import "./subscriptions.js";
import "./nodes.js";
import "./manual_nodes.js";
import "./rules.js";
import "./ai_proxies.js";
import "./cost_settings.js";
import "./node_details.js";
import "./domain_route.js";
