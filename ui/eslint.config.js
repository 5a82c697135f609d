// The page's lint: TypeScript's recommended rules and React's rules of hooks, over the page, its
// tests and its build files. scripts/ui-test.sh runs it with warnings counted as errors.
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["node_modules/", "test-results/"] },
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
);
