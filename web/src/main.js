import { invoke, listen } from "./bridge.js";
import { startPage } from "./page.js";

startPage({ bridge: { invoke, listen } });
