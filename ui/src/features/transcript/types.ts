// stand-in: replaced at merge
export interface DisplayItem {
  id: string;
  text: string;
}

export type Timeline = DisplayItem[];
