// The reverse index of the embedded zh-Hans catalog, made ahead: the page's build puts the index's
// data here as JSON text (see build.mjs); unbuilt, as the unit tests load the modules, there is none and the
// runtime makes it from the catalog when it first needs it.
export const EMBEDDED_INDEX = null;
