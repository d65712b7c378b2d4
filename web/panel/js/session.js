// Who is signed in, and what the permissions let them do.

export const Permission = Object.freeze({
  UsersManage: 'users.manage',
  TerminalAccess: 'terminal.access',
  DashboardAccess: 'dashboard.access',
  PlayersManage: 'players.manage',
  SettingsManage: 'settings.manage',
});

// The five names in the server's fixed order, with what each allows.
export const permissionList = [
  { name: Permission.UsersManage, label: 'Manage administrators' },
  { name: Permission.TerminalAccess, label: 'Live log' },
  { name: Permission.DashboardAccess, label: 'Status dashboard' },
  { name: Permission.PlayersManage, label: 'Manage game players' },
  { name: Permission.SettingsManage, label: 'Change settings' },
];

export const session = { me: null };

export function can(permission) {
  const me = session.me;
  if (!me) return false;
  return me.isSuperuser || (Array.isArray(me.permissions) && me.permissions.includes(permission));
}
