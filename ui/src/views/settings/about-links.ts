// The outside pages that the About tab links to: both on the program's own site, so that
// no link leads to a page on someone else's service that the program cannot vouch for.
export const PROFILE_ADDRESS = "https://tarnu.app";
export const DONATION_ADDRESS = "https://tarnu.app/support";
