// The page's modules run against `window`; under Node the global object stands in for it.
Object.assign(globalThis, { window: globalThis });
