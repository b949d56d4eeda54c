<?php
use App\Models\User;
class Provider {
  protected $listen = [ OrderShipped::class => [ SendMail::class ] ];
  public function register() {
    $this->app->bind(Contract::class, Impl::class);
    $x = config('provider.key');
  }
  public function boot() {
    $y = config("other.key");
    Helper::run();
    $z = Settings::$value;
  }
}
class Contract {}
class Impl {}
class OrderShipped {}
class SendMail {}
class Helper {}
class Settings {}
class Other {}
