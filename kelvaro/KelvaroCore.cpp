// The content tool's library sources live beside this file.
