import { Widget } from "../web/app.jsx";
export class Store {
  load(): void { fetchAll(); }
}
export const fetchAll = async (): Promise<void> => { Store.reset(); };
