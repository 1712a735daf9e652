// The content data library's sources live beside this file.
