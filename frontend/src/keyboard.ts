import type { KeyboardEvent } from 'react';

// Lets an element that acts as a button be pressed with Enter or Space too.
export function pressOnKey(action: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      action();
    }
  };
}
