{
  "deviceTypes": []
}
