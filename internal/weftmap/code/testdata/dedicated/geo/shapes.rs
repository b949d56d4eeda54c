use std::collections::HashMap;
use crate::net::{a, b};
use super::*;

struct Foo {
    x: i32,
}

trait Shape {
    fn area(&self) -> f64;
}

impl Display for Foo {
    fn fmt(&self) -> String {
        helper();
        self.area();
        Foo::new()
    }
}

impl<T> Wrapper<T> {
    fn new() -> Self { Wrapper::new() }
}

fn helper() {
    helper();
}
