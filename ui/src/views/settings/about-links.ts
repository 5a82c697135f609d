// The outside pages that the About tab links to.
export const PROFILE_ADDRESS = "https://tarnu.app";
export const DONATION_ADDRESS = "https://ko-fi.com/tarnu";
