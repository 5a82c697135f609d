// Path texts as the native side writes them, with "/" or "\" as separator.

/** The folder that holds a path; a path without a separator, or directly under the root, is its own folder. */
export function parentFolder(path: string | null | undefined): string | null {
  if (!path) return null;
  const last = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (last < 0) return path;
  return path.slice(0, last) || path;
}

/** The full path of a waiting file, joined with the separator that its folder uses. */
export function joinPendingPath(folder: string, name: string): string {
  const separator = folder.includes("\\") ? "\\" : "/";
  const trimmed = folder.endsWith("/") || folder.endsWith("\\") ? folder.slice(0, -1) : folder;
  return `${trimmed}${separator}${name}`;
}
