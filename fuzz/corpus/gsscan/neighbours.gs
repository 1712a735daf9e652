continues isclass iff Lx _b1 12abc 007 0x [ ] [] >> >= <<= é # $
	end