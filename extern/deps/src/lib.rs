// Nothing to build: this crate exists only to pin C sources.
