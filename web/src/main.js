import { invoke, listen } from "./bridge.js";
import { startPage } from "./page.js";
import "./views/index.js";

startPage({ bridge: { invoke, listen } });
