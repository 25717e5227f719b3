# The database staging of spooled job files (ZembrelSpoolFile).
