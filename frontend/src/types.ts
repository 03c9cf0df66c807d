// The records the App hands to the page, with the JSON keys it writes them with.

export interface User {
  id: string;
  email: string;
  createdAt: string;
}

export interface Server {
  id: string;
  country: string;
  city: string;
  flag: string;
  config: string;
  latency: number;
}
