# zembrel-engine Python package.
