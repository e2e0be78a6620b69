# AddLauncherFile.cmake -- add_launcher_file(): packs a bundle folder into a launcher file.
