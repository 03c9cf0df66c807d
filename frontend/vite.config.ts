/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [react()],
  build: {
    // One script and one style sheet under /assets/; the page needs no preload helper.
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // Every file comes from the program itself: no data: URLs, which its CSP refuses.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
