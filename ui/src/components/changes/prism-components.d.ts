// Prism's language files only add to the global Prism object; they export nothing.
declare module 'prismjs/components/*';
